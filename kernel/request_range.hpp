// The owner's range check of a carried request: a node serves the
// identifiers of ]predecessor; self] of its arc, and requests that carry flag
// 0x2 (replicas, reads from a replica) wherever they fall.
#pragma once

#include "core/node_info.hpp"
#include "network/messages.hpp"

namespace kel::kernel {

// True when the node whose current arc is `arc` may serve `request`.
// Otherwise logs at error "inappropriate request id (%x - %u) for this node
// (operating interval: ]%x;%x])" with the target, the request's second value,
// the predecessor's and the node's own identifier, and returns false. An
// invalid arc serves nothing but flagged requests.
bool check_request_range(const chord::chord_carrier_request& request, const chord::arc& arc);

}  // namespace kel::kernel
