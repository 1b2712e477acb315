// Operations over every node of the cluster: each refreshes the whole ring
// first (api_handle::refresh_ring), then visits the nodes in ring order from
// the node with the lowest identifier, one numbered request per node. A walk
// stops at the first failure; what earlier nodes did stays done.
#pragma once

#include "network/handle/arc_cache.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::api {

// Calls `visit` with each arc of the closed ring `ring` in ring order and the
// visit's number (0, 1, ...); stops at the first status that is not 0 and
// returns it. 18 when the ring is empty or a next node has no arc.
using node_visit = std::function<int(const chord::arc& node, std::uint64_t number)>;
int walk_ring(const network::arc_cache& ring, const node_visit& visit);

// Removes every entry on every node. 28 for an invalid handle, 27 when it
// knows no node.
int remove_all(api_handle* handle);

// The aliases that begin with `prefix` on any node, sorted by byte order,
// each once (replicas return copies). 28 for an invalid handle, 32 for a
// prefix under 3 characters, 7 for one over the longest alias, 8 when no
// node knows the prefix; `aliases` is written only on success.
int prefix_get(api_handle* handle, const char* prefix, std::vector<std::string>& aliases);

// Merges the sorted, unique `collected` with one node's `found` (any order)
// into a sorted list without duplicates.
void merge_prefix_aliases(std::vector<std::string>& collected, std::vector<std::string> found);

}  // namespace kel::api
