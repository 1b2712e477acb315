#include "httpd/www/node_access.hpp"

#include "config/json/parser.hpp"
#include "config/json/value.hpp"
#include "core/endpoint.hpp"
#include "core/id.hpp"
#include "core/log/log.hpp"
#include "frontend/api_buffer.hpp"
#include "frontend/daemon_handle.hpp"

#include <chrono>
#include <map>
#include <optional>

namespace kel::www {
namespace {

// Time-out of the walk's handle: the walk runs before the request is served.
constexpr std::chrono::seconds walk_timeout(10);

// `node`'s topology document, if it can be had (16 for one that is no
// JSON object).
std::optional<json::structure> topology_of(const daemon_handle& handle, const endpoint& node, kel_error_t& status) {
    std::string address;
    const kel_remote_node_t record = remote_node_record(node, address);
    const std::string text = handle.node_document(&kel_node_topology, record, status).text();
    if (status != 0) return std::nullopt;
    json::value document;
    if (json::parse(text, document) || document.index() != json::value::object) {
        status = kel_e_unexpected_reply;
        return std::nullopt;
    }
    return document.get<json::structure>();
}

// The object `role` ("predecessor", "center", "successor") of a topology
// document; null when there is none.
const json::structure* role_of(const json::structure& topology, const char* role) {
    const json::value* member = json::find_member(topology, role);
    return member && member->index() == json::value::object ? &member->get<json::structure>() : nullptr;
}

// The text member `key` of `object`, empty when there is none.
std::string text_member(const json::structure& object, const char* key) {
    const json::value* member = json::find_member(object, key);
    return member && member->index() == json::value::text ? member->get<std::string>() : std::string();
}

// The endpoint of the object `role` of a topology document, if it names one.
std::optional<endpoint> endpoint_of_role(const json::structure& topology, const char* role) {
    const json::structure* node = role_of(topology, role);
    if (!node) return std::nullopt;
    // Only address literals: a document must not make the bridge resolve names.
    const std::string endpoint_text = text_member(*node, "endpoint");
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

// The neighbours named in `node`'s topology document, if it can be had.
std::optional<ring_neighbours> neighbours_of(const daemon_handle& handle, const endpoint& node) {
    kel_error_t status = 0;
    const std::optional<json::structure> topology = topology_of(handle, node, status);
    if (!topology) return std::nullopt;
    const std::optional<endpoint> predecessor = endpoint_of_role(*topology, "predecessor");
    const std::optional<endpoint> successor = endpoint_of_role(*topology, "successor");
    if (!predecessor || !successor) return std::nullopt;
    return ring_neighbours{*predecessor, *successor};
}

}  // namespace

std::string node_identifier(const daemon_handle& handle, const endpoint& node, kel_error_t& status) {
    const std::optional<json::structure> topology = topology_of(handle, node, status);
    if (!topology) return {};
    // Read back through the identifier's own parser: the text goes into a
    // query of the cluster.
    const json::structure* center = role_of(*topology, "center");
    id identifier;
    if (!center || id::parse(text_member(*center, "reference"), identifier)) {
        status = kel_e_unexpected_reply;
        return {};
    }
    return identifier.to_string();
}

kel_remote_node_t remote_node_record(const endpoint& node, std::string& address) {
    address = node.address().to_string();
    return kel_remote_node_t{address.c_str(), node.port(), -1};
}

ring_membership ring_membership_of(const endpoint& bridge_node, const endpoint& asked,
                                   const neighbour_lookup& neighbours) {
    if (asked == bridge_node) return ring_membership::member;
    const std::optional<ring_neighbours> start = neighbours(bridge_node);
    if (!start) return ring_membership::unknown;

    struct walk {
        bool forward;
        endpoint next;  // the node it reads next
        bool ended = false;
    };
    walk walks[] = {{true, bridge_node}, {false, bridge_node}};
    // The nodes read, each with the walk that read it (none for the start).
    std::map<endpoint, const walk*> read{{bridge_node, nullptr}};
    // The walk `w` moves on to `named`: the answer, when that gives one.
    auto move_on = [&](walk& w, const endpoint& named) -> std::optional<ring_membership> {
        if (named == asked) return ring_membership::member;
        const auto found = read.find(named);
        if (found == read.end()) {
            w.next = named;
            return std::nullopt;
        }
        if (found->second != &w) return ring_membership::stranger;
        w.ended = true;
        return std::nullopt;
    };
    if (const auto answer = move_on(walks[0], start->successor)) return *answer;
    if (const auto answer = move_on(walks[1], start->predecessor)) return *answer;

    for (std::size_t turn = 0; turn + 1 < max_ring_walk; ++turn) {
        walk& w = walks[turn % 2].ended ? walks[(turn + 1) % 2] : walks[turn % 2];
        if (w.ended) return ring_membership::unknown;
        const std::optional<ring_neighbours> named = neighbours(w.next);
        if (!named) {
            w.ended = true;
            continue;
        }
        read.emplace(w.next, &w);
        if (const auto answer = move_on(w, w.forward ? named->successor : named->predecessor)) return *answer;
    }
    return ring_membership::unknown;
}

std::int32_t refusal_status(const endpoint& bridge_node, const endpoint& asked) {
    if (asked == bridge_node) return 0;
    daemon_handle handle(walk_timeout);
    ring_membership membership = ring_membership::unknown;
    if (handle.connect(bridge_node.address().to_string(), bridge_node.port()) == 0) {
        membership = ring_membership_of(bridge_node, asked,
                                        [&](const endpoint& node) { return neighbours_of(handle, node); });
    }
    const std::string node = network::endpoint_to_string(asked);
    switch (membership) {
    case ring_membership::member:
        return 0;
    case ring_membership::stranger:
        log::log(log::log_level::error,
                 boost::format("refused daemon (%s): not the bridge's node nor on its ring") % node);
        return 403;
    case ring_membership::unknown:
        break;
    }
    log::log(log::log_level::error,
             boost::format("could not check daemon (%s): a node of the bridge's ring does not answer") % node);
    return 503;
}

}  // namespace kel::www
