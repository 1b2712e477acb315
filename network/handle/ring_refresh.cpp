// The ring refresh behind the walks over every node: the handle's arcs,
// completed by asking the ring, checked to close on themselves.
#include "network/handle/api_handle.hpp"

#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"

#include <algorithm>

namespace kel {

namespace {

// Each arc's predecessor is the node before it and its successor the node
// after it, the first arc following the last.
bool is_closed_ring(const network::arc_cache& ring) {
    if (ring.empty()) return false;
    const chord::arc* previous = &*(ring.end() - 1);
    for (const chord::arc& arc : ring) {
        if (arc.predecessor.id != previous->self.id || previous->successor.id != arc.self.id) return false;
        previous = &arc;
    }
    return true;
}

}  // namespace

int api_handle::refresh_ring(network::arc_cache& ring) {
    ring = arcs();
    node_info start;
    if (!ring.first_node(start)) return api::status_internal_error;

    // Each step must reach a node not seen yet; a walk that comes back to
    // any node but the first never closes.
    std::vector<id> visited{start.id};
    node_info current = start;
    while (true) {
        node_info next;
        bool updated = false;
        if (const auto error = find_owner(ring, current.id + id{1, 0, 0, 0}, 0, true, updated, next)) {
            return error_to_api_status(error);
        }
        if (next.id == start.id) return is_closed_ring(ring) ? api::status_ok : api::status_ring_unstable;
        if (std::find(visited.begin(), visited.end(), next.id) != visited.end()) return api::status_ring_unstable;
        visited.push_back(next.id);
        current = next;
    }
}

}  // namespace kel
