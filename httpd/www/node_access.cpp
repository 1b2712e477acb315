#include "httpd/www/node_access.hpp"

#include "config/json/parser.hpp"
#include "config/json/value.hpp"
#include "core/endpoint.hpp"
#include "core/id.hpp"
#include "core/log/log.hpp"
#include "frontend/api_buffer.hpp"
#include "frontend/daemon_handle.hpp"

#include <chrono>
#include <optional>

namespace kel::www {
namespace {

// Time-out of the walk's handle: the walk runs before the request is served.
constexpr std::chrono::seconds walk_timeout(10);

// The object `role` ("center", "successor") of `node`'s topology document.
std::optional<json::structure> topology_member(const daemon_handle& handle, const endpoint& node, const char* role,
                                               kel_error_t& status) {
    std::string address;
    const kel_remote_node_t record = remote_node_record(node, address);
    const std::string text = handle.node_document(&kel_node_topology, record, status).text();
    if (status != 0) return std::nullopt;
    status = kel_e_unexpected_reply;
    json::value document;
    if (json::parse(text, document) || document.index() != json::value::object) return std::nullopt;
    const json::value* member = json::find_member(document.get<json::structure>(), role);
    if (!member || member->index() != json::value::object) return std::nullopt;
    status = 0;
    return member->get<json::structure>();
}

// The text member `key` of `object`, empty when there is none.
std::string text_member(const json::structure& object, const char* key) {
    const json::value* member = json::find_member(object, key);
    return member && member->index() == json::value::text ? member->get<std::string>() : std::string();
}

// The successor named in `node`'s topology document, if it can be had.
std::optional<endpoint> successor_of(const daemon_handle& handle, const endpoint& node) {
    kel_error_t status = 0;
    const std::optional<json::structure> successor = topology_member(handle, node, "successor", status);
    if (!successor) return std::nullopt;
    // Only address literals: a document must not make the bridge resolve names.
    const std::string endpoint_text = text_member(*successor, "endpoint");
    const auto colon = endpoint_text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = endpoint_text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    endpoint result;
    if (error || network::parse_endpoint(endpoint_text, result)) return std::nullopt;
    return result;
}

}  // namespace

std::string node_identifier(const daemon_handle& handle, const endpoint& node, kel_error_t& status) {
    const std::optional<json::structure> center = topology_member(handle, node, "center", status);
    if (!center) return {};
    // Read back through the identifier's own parser: the text goes into a
    // query of the cluster.
    id identifier;
    if (id::parse(text_member(*center, "reference"), identifier)) {
        status = kel_e_unexpected_reply;
        return {};
    }
    return identifier.to_string();
}

kel_remote_node_t remote_node_record(const endpoint& node, std::string& address) {
    address = node.address().to_string();
    return kel_remote_node_t{address.c_str(), node.port(), -1};
}

bool met_on_ring(const endpoint& bridge_node, const endpoint& asked, const successor_lookup& successor) {
    endpoint current = bridge_node;
    for (std::size_t step = 0; step < max_ring_walk; ++step) {
        const std::optional<endpoint> next = successor(current);
        if (!next || *next == bridge_node) return false;
        if (*next == asked) return true;
        current = *next;
    }
    return false;
}

bool node_allowed(const endpoint& bridge_node, const endpoint& asked) {
    if (asked == bridge_node) return true;
    daemon_handle handle(walk_timeout);
    if (handle.connect(bridge_node.address().to_string(), bridge_node.port()) != 0) return false;
    return met_on_ring(bridge_node, asked, [&](const endpoint& node) { return successor_of(handle, node); });
}

bool node_refused(const endpoint& bridge_node, const endpoint& asked) {
    if (node_allowed(bridge_node, asked)) return false;
    log::log(log::log_level::error, boost::format("refused daemon (%s): not the bridge's node nor on its ring") %
                                        network::endpoint_to_string(asked));
    return true;
}

}  // namespace kel::www
