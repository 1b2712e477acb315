// The ring refresh behind the walks over every node: the arcs learnt by
// asking the ring node after node, checked to close on themselves.
#include "network/handle/api_handle.hpp"

#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"

#include <algorithm>
#include <vector>

namespace kel {

int api_handle::refresh_ring(network::arc_cache& ring) {
    // Only the arcs the walk learns: a cached arc of a node that has left
    // the ring would keep the others from ever closing.
    ring = network::arc_cache{};
    node_info start;
    if (!arcs().first_node(start)) {
        // Every cached arc was dropped: the known nodes name the owner of
        // zero, the node with the lowest identifier, or the failure met.
        bool updated = false;
        if (const auto error = find_owner(ring, id{}, 0, true, updated, start)) return error_to_api_status(error);
    }

    // Each step must reach a node not seen yet; a walk that comes back to
    // any node but the start never closes. The start node may have left the
    // ring since the handle learnt its arc: the walk then closes at the
    // first node it reached instead.
    std::vector<id> visited{start.id};
    node_info current = start;
    while (true) {
        node_info next;
        bool updated = false;
        if (const auto error = find_owner(ring, current.id + id{1, 0, 0, 0}, 0, true, updated, next)) {
            return error_to_api_status(error);
        }
        const bool closes = next.id == start.id || (visited.size() > 1 && next.id == visited[1]);
        if (closes) return ring.forms_closed_ring() ? api::status_ok : api::status_ring_unstable;
        if (std::find(visited.begin(), visited.end(), next.id) != visited.end()) return api::status_ring_unstable;
        visited.push_back(next.id);
        current = next;
    }
}

}  // namespace kel
