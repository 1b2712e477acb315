/*
 * Sets up a handle's node list, changes its options and sends stop requests. Connecting gathers
 * the endpoints that answered in a local list and gives it to the handle in one step at the end.
 * The functions that take a handle pointer test it before their other arguments, while
 * multi_connect takes a reference and leaves that test to its caller.
 */
#include "api/connection.hpp"

#include "core/endpoint.hpp"
#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/log/setup.hpp"
#include "core/status_text.hpp"
#include "core/text_format.hpp"
#include "network/handle/api_handle.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kel::api {

// The library's callback type and the logger's differ only in the time
// record, which has the same layout.
static_assert(sizeof(kel_log_time_t) == sizeof(text::calendar_time));
static_assert(alignof(kel_log_time_t) == alignof(text::calendar_time));

std::size_t multi_connect(api_handle& handle, kel_remote_node_t* nodes, std::size_t count) {
    std::vector<api_handle::endpoint> connected;
    for (std::size_t i = 0; i < count; ++i) {
        api_handle::endpoint resolved;
        // The first node to connect starts the picture of its ring afresh;
        // the others are nodes of the same ring.
        const auto arcs = connected.empty() ? api_handle::known_arcs::replace : api_handle::known_arcs::keep;
        nodes[i].error = handle.connect_node(nodes[i].address, nodes[i].port, resolved, arcs);
        // Two addresses may resolve to one endpoint: both records then say ok, but the endpoint is
        // listed once. Three records, two of them for the same node and one failing, give 1.
        if (nodes[i].error == status_ok &&
            std::find(connected.begin(), connected.end(), resolved) == connected.end()) {
            connected.push_back(resolved);
        }
    }
    // Counted before the move below, which gives the list away.
    const std::size_t distinct = connected.size();
    handle.set_nodes(std::move(connected));
    return distinct;
}

void fail_all_endpoints(kel_remote_node_t* nodes, std::size_t count, kel_error_t status) {
    for (std::size_t i = 0; i < count; ++i) nodes[i].error = status;
}

// 1 ms becomes 1 s and 1500 ms becomes 2 s, while 0 stays 0.
int set_timeout_option(api_handle* handle, int milliseconds) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    if (milliseconds < 0) return status_invalid_argument;
    // Rounded up: truncated, a positive time-out under a second would be
    // none at all.
    handle->set_timeout(std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(milliseconds)));
    return status_ok;
}

int add_log_callback(api_handle* handle, kel_log_callback callback) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    if (callback == nullptr) return status_invalid_argument;
    // The cast relies on the two asserts at the top of the namespace.
    log::add_callback_output(reinterpret_cast<log::log_callback>(callback));
    return status_ok;
}

int stop_node(api_handle* handle, const kel_remote_node_t& node, const char* reason) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    node_info target;
    if (const auto ec = network::resolve_endpoint(node.address, node.port, target.endpoint)) {
        return error_to_api_status(ec);
    }
    const chord::chord_message request(std::in_place_type<chord::chord_request_node_stop>,
                                       chord::chord_request_node_stop{reason});
    // A failed exchange leaves no reply to read, so its error is tested before the reply's type.
    const auto outcome = handle->exchange(target, request);
    if (outcome.error) return error_to_api_status(outcome.error);
    if (std::holds_alternative<network::node_reply_ok>(outcome.reply)) return status_ok;
    if (const auto* error = chord::get_error_reply(&outcome.reply)) return error_to_api_status(*error);
    return status_unexpected_reply;
}

}  // namespace kel::api
