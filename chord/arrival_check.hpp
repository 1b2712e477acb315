// Which answers wait for the part of a node's range that is still arriving
// (arriving_range.hpp): a client's statement that found no entry, where
// the entry may not have reached the node yet. Such a statement changed
// nothing; it is answered "ring unstable" (status 18, try again) rather
// than "not found", and its replica does not reach the successor, which may
// still hold the entry.
//
// Copies from other nodes (moves, replicas) and the peers' own questions
// all carry skip_interval_check: they are about what the node holds, so
// they keep their answers, as do walks and listings.
#pragma once

#include "chord/node.hpp"
#include "network/protocol/messages.hpp"

namespace kel::chord {

// The node may lack the entry that `carrier`, a client's statement about
// one entry, is about.
bool awaits_arrival(const node& ring, const chord_carrier_request& carrier);

}  // namespace kel::chord
