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
#include <functional>
#include <optional>
#include <string>

namespace kel::www {

// Successor steps taken at most while looking for a node on the ring.
constexpr std::size_t max_ring_walk = 1024;

// The successor of a node, or none when it cannot be had.
using successor_lookup = std::function<std::optional<endpoint>(const endpoint& node)>;

// True when `asked` is met walking the successors of `bridge_node` before
// the walk returns to it, at most max_ring_walk steps; a successor that
// cannot be had ends the walk (false).
bool met_on_ring(const endpoint& bridge_node, const endpoint& asked, const successor_lookup& successor);

// True when `asked` is `bridge_node` or met on its ring, the successors read
// from the nodes' topology documents. Blocks on the nodes.
bool node_allowed(const endpoint& bridge_node, const endpoint& asked);

// The negation of node_allowed, with the refusal logged at level error.
bool node_refused(const endpoint& bridge_node, const endpoint& asked);

// The text form of `node`'s own identifier, from its topology document
// through `handle`; empty with the library's status (16 for a document
// without it) when it cannot be had.
std::string node_identifier(const daemon_handle& handle, const endpoint& node, kel_error_t& status);

// The address record the client library takes for `node`; `address` holds
// its text and must outlive the record.
kel_remote_node_t remote_node_record(const endpoint& node, std::string& address);

}  // namespace kel::www
