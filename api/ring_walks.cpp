/*
 * Runs an operation on the nodes of the ring one after another. Both operations check the handle,
 * refresh a local copy of the ring and pass a visitor to walk_ring, which goes from arc to arc and
 * stops at the first status that is not 0. Removing sends the same request to the nodes and looks
 * at the status alone. A prefix query also collects the aliases each node answers and merges them
 * as it goes, so the result stays sorted and free of duplicates.
 */
#include "api/ring_walks.hpp"

#include "core/api_status.hpp"
#include "core/alias.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/handle/api_handle.hpp"
#include "network/protocol/records.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kel::api {

namespace {

// The reply of a prefix query: the node's aliases, in `found`.
api_handle::reply_interpreter alias_list_reply(std::vector<std::string>& found) {
    // Holds `found` by reference, so the vector has to live until the request has been answered.
    return [&found](const shared_buffer&, const network::node_message& reply, std::uint64_t) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            serialization::input_window in(content->content.data(), content->content.size());
            if (const auto error = serialization::unmarshal_alias_list(in, found)) return error_to_api_status(error);
            // Aliases come as stored, with their terminating zero.
            for (std::string& alias : found) {
                if (!alias.empty() && alias.back() == '\0') alias.pop_back();
            }
            return static_cast<int>(status_ok);
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return status_unexpected_reply;
    };
}

}  // namespace

int walk_ring(const network::arc_cache& ring, const node_visit& visit) {
    node_info first;
    if (!ring.first_node(first)) return status_ring_unstable;
    // Arcs are looked up by identifier, so the next node is the one whose arc holds the identifier
    // just past the current node.
    auto arc = ring.find(first.id);
    // A closed ring comes back to its first node after size() steps.
    for (std::uint64_t number = 0; number < ring.size(); ++number) {
        if (arc == ring.end()) return status_ring_unstable;
        if (const int status = visit(*arc, number)) return status;
        arc = ring.find(arc->self.id + id{1, 0, 0, 0});
        // The way out of a complete walk. A node alone on the ring is found again right after its
        // own visit; a ring that does not return to its first node within size() steps ends as
        // unstable below.
        if (arc != ring.end() && arc->self.id == first.id) return status_ok;
    }
    return status_ring_unstable;
}

int remove_all(api_handle* handle) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    if (!handle->is_connected()) return status_not_connected;
    network::arc_cache ring;
    if (const int status = handle->refresh_ring(ring)) return status;
    const network::node_message request(std::in_place_type<network::node_request_remove_all>);
    return walk_ring(ring, [&](const chord::arc& node, std::uint64_t number) {
        return handle->send_numbered(node.self, node.self.id, request, chord::carrier_flags::skip_interval_check,
                                     number, api_handle::status_only_reply);
    });
}

int prefix_get(api_handle* handle, const char* prefix, std::vector<std::string>& aliases) {
    if (!api_handle::is_valid(handle)) return status_invalid_handle;
    // The scan stops one byte past the longest alias, which is enough to tell a prefix that is too
    // long without reading further. A null prefix counts as length 0 and is reported as too short.
    const std::size_t length = prefix == nullptr ? 0 : strnlen(prefix, max_alias_length + 1);
    if (length < 3) return status_prefix_too_short;
    if (length > max_alias_length) return status_alias_too_long;
    if (!handle->is_connected()) return status_not_connected;
    network::arc_cache ring;
    if (const int status = handle->refresh_ring(ring)) return status;

    // The prefix goes without its terminating zero: a node matches every
    // byte it is sent, and the stored aliases end with their zero.
    const network::node_message request(std::in_place_type<network::node_request_prefix_get>,
                                        network::node_request_prefix_get{slice(prefix, length)});
    // Gathered apart from `aliases`, so a walk that fails halfway leaves the caller's vector as it
    // was.
    std::vector<std::string> collected;
    const int status = walk_ring(ring, [&](const chord::arc& node, std::uint64_t number) {
        std::vector<std::string> found;
        const int answer = handle->send_numbered(node.self, node.self.id, request,
                                                 chord::carrier_flags::skip_interval_check, number,
                                                 alias_list_reply(found));
        // Turned into success because walk_ring would otherwise stop here, and later nodes may
        // still hold matches.
        if (answer == status_not_found) return static_cast<int>(status_ok);  // none on that node
        if (answer == status_ok) merge_prefix_aliases(collected, std::move(found));
        return answer;
    });
    if (status != status_ok) return status;
    if (collected.empty()) return status_not_found;
    aliases = std::move(collected);
    return status_ok;
}

void merge_prefix_aliases(std::vector<std::string>& collected, std::vector<std::string> found) {
    std::sort(found.begin(), found.end());
    // Kept as an offset, since the insert may reallocate and make iterators into `collected`
    // invalid.
    const auto middle = static_cast<std::ptrdiff_t>(collected.size());
    collected.insert(collected.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    std::inplace_merge(collected.begin(), collected.begin() + middle, collected.end());
    // Removes equal neighbours, which is enough once the halves are merged. From {a, c} and {c, b}
    // the steps give {a, c, b, c}, then {a, b, c, c}, then {a, b, c}.
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
}

}  // namespace kel::api
