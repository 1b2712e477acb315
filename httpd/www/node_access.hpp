// Which nodes a request may make the bridge talk to.
//
// A "daemon=" parameter names any address; only the bridge's own node and
// the nodes on its ring are served, so that the bridge cannot be used to
// reach other hosts or ports.
#pragma once

#include "api/kel_api.h"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/request.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kel::www {

// Topology documents read at most while looking for a node on the ring.
constexpr std::size_t max_ring_walk = 1024;

// What the walk of the ring tells of a node.
enum class ring_membership {
    member,    // met on the ring
    stranger,  // not met, though every node of the ring was read
    unknown,   // not met, and a node of the ring could not be read
};

// The two neighbours that a node's topology document names.
struct ring_neighbours {
    endpoint predecessor;
    endpoint successor;
};

// The neighbours of a node, or none when they cannot be had.
using neighbour_lookup = std::function<std::optional<ring_neighbours>(const endpoint& node)>;

// Where `asked` stands on the ring of `bridge_node`: two walks leave the
// bridge's node, one along the successors and one along the predecessors,
// and read a node by turns, so that a node that does not answer stops one
// walk only and a node named on the far side of it is still met. The ring
// is closed, and `asked` a stranger, when a walk reaches the start or a node
// the other walk has read. A walk that cannot read a node, or that loops
// without passing the start, ends; `asked` is unknown when both have ended
// or max_ring_walk documents were read.
ring_membership ring_membership_of(const endpoint& bridge_node, const endpoint& asked,
                                   const neighbour_lookup& neighbours);

// The HTTP status that turns `asked` away, 0 when it may be asked: 403 for
// a node off the ring of `bridge_node`, 503 while that cannot be told (the
// bridge's node or a node of its ring does not answer). Each refusal is
// logged at level error. Blocks on the nodes, each step bounded by a
// time-out of its own.
std::int32_t refusal_status(const endpoint& bridge_node, const endpoint& asked);

// The text form of `node`'s own identifier, from its topology document
// through `handle`; empty with the library's status (16 for a document
// without it) when it cannot be had.
std::string node_identifier(const daemon_handle& handle, const endpoint& node, kel_error_t& status);

// The address record the client library takes for `node`; `address` holds
// its text and must outlive the record.
kel_remote_node_t remote_node_record(const endpoint& node, std::string& address);

}  // namespace kel::www
