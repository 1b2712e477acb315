/*
 * Answers a request for one node's status, configuration or topology document. The three handlers
 * differ only in the client library function and log word they pass to the shared routine, which
 * checks that the node may be asked, connects, fetches, copies the text out and then builds the
 * answer. A failing step returns its error status at once, so later steps can rely on the earlier
 * ones.
 */
#include "httpd/www/node_documents.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "frontend/api_buffer.hpp"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/node_access.hpp"

namespace kel::www {

using log::log_level;

answer& fetch_node_document(answer& a, const endpoint& bridge_node, const endpoint& daemon,
                            const std::string& callback, fetch_operation fetch, const char* name) {
    const std::string node = network::endpoint_to_string(daemon);
    // Must precede the connect below, which would otherwise reach whatever address the request
    // names. The bridge's own node passes without a walk; a refusal has already been logged by the
    // callee.
    if (const std::int32_t refusal = refusal_status(bridge_node, daemon)) return status_answer(a, refusal);
    daemon_handle handle(node_document_timeout);
    std::string address;
    // Fills `address`, which the connect below reads, and keeps a pointer into it: leave the
    // string unchanged until the fetch has returned.
    const kel_remote_node_t record = remote_node_record(daemon, address);
    if (const kel_error_t status = handle.connect(address, daemon.port())) {
        log::log(log_level::error,
                 boost::format("could not connect to daemon (%s): %s") % node % api_error_text(status));
        return status_answer(a, 503);
    }
    kel_error_t status = 0;
    api_buffer buffer = handle.node_document(fetch, record, status);
    if (status != 0) {
        log::log(log_level::error,
                 boost::format("could not get daemon (%s) %s: %s") % node % name % api_error_text(status));
        return status_answer(a, 503);
    }
    if (buffer.empty()) return status_answer(a, 500);
    // A copy of its own, because the text is still needed after the buffer is released.
    const std::string document = buffer.text();
    // The buffer goes back and the handle closes before the answer is built.
    buffer = api_buffer();
    handle.close();
    return json_answer(a, callback, document);
}

answer& execute(const status& record, answer& a, const endpoint& bridge_node) {
    return fetch_node_document(a, bridge_node, record.daemon, record.callback, &kel_node_status, "status");
}

answer& execute(const config& record, answer& a, const endpoint& bridge_node) {
    return fetch_node_document(a, bridge_node, record.daemon, record.callback, &kel_node_config, "config");
}

// The ring check may read topology documents too, but on a separate handle, and none of them is
// reused here.
answer& execute(const topology& record, answer& a, const endpoint& bridge_node) {
    return fetch_node_document(a, bridge_node, record.daemon, record.callback, &kel_node_topology, "topology");
}

}  // namespace kel::www
