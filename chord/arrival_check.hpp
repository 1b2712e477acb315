// Which answers wait for what a node holds that is still arriving
// (arriving_range.hpp).
//
// How a node knows it was away, and what then arrives:
// - it joins, on an empty store or on the store of an earlier run, or
//   comes back into a ring that had given up on it: ]successor; self],
//   everything up to itself, arrives (node::set_neighbours);
// - its predecessor left: the range that predecessor held arrives, not
//   the node's own, which it kept current all along
//   (node::predecessor_changed), kept as copies where the node kept copies
//   of all of it (held_copies.hpp);
// - the process stood still past the pause limit (pause_watch.hpp): its
//   peers may have taken writes without it, so ]successor; self] arrives
//   again, and in a ring of at most F nodes the copies it keeps of its
//   successor's range are no longer held (held_copies::stood_still);
// - it loses its only peer (a ring of two) while its own range arrives,
//   after a join or a pause: it stands alone, and the whole ring arrives
//   from the first peer that comes back (node::stand_alone).
// A closer predecessor does not narrow the part: with copies the node
// holds ]p(F); self], and a joiner's neighbours after it may still wait for
// what it brings them. The arrival ends once the node has pulled the part
// from its successor and ]p(F); p1] from its predecessor (or from the one
// before it while that one is still arriving too; node::pull_arriving_range),
// pulls that start only once the successor names the node as its
// predecessor and the predecessor names it as its successor: before, they
// still acknowledge writes that do not reach the node.
//
// A node started to join a ring through its peers listens before it joins,
// and stands alone until the join succeeds: it would own every entry, with
// nothing arriving, and answer from a store that may be far behind the ring.
// Until then every client statement about one entry, read or write, through
// the owner or as a replica read, is answered "ring unstable" without
// running (node::outside_ring).
//
// Meanwhile:
// - a client's read of an entry in the arriving part (get, get with
//   metadata, metadata; through the owner or, with the interval check
//   skipped, as the replica read of the client library) is answered "ring
//   unstable" (status 18, try again) without running: what the store holds
//   may be older than what the ring acknowledged, or gone. The library
//   then asks the owner. After a join or a pause, once the successor has
//   taken the node back, an entry of the node's own range is copied from
//   the successor first, and the read runs (node::bring): the pull of the
//   whole range lists every removal record the successor keeps for a day;
// - after the node joined or stood still, a client's write of an entry in
//   the arriving part (put, update, removal, compare-and-swap, expiry) is
//   answered "ring unstable" without running: a node that has just joined
//   takes ]successor; self] for its own until its first pass, and its
//   successor answers for the node's range from its own store until it
//   takes the node as its predecessor, so a removal acknowledged here
//   meanwhile would leave the entry found there, or for good at the owner
//   of a range the node only held copies of; after a pause the node after
//   its successor, which held its range while it stood still, still
//   answers replica reads from those copies until the successor takes this
//   node back and tells it, and a write acknowledged here meanwhile would
//   not reach it (node::refuses_write);
// - a client's write of an entry in the arriving part whose outcome or
//   answer depends on the content it finds (compare-and-swap, removal if
//   equal, update or removal that answers the old content) is answered
//   "ring unstable" without running: it would run on a copy that may be
//   older than the ring's;
// - a client's other statement about one entry that finds none where the
//   store does not know the entry either is answered "ring unstable"; it
//   changed nothing, and its replica does not reach the successor, which
//   may still hold the entry;
// - a client's put of an entry in the arriving part that the store does not
//   know is answered "ring unstable" without running: the entry may be on
//   its way, and the put would replace it where it should have been
//   refused as already there. In a part kept as copies only a write that
//   went past the node could have left the entry elsewhere, at the node
//   after it: the put is taken once that node says it lacks the entry
//   (refusing puts there kept a frozen owner's range unwritable for
//   seconds after the ring had routed around it; node::put_may_replace);
// - a peer's listing of a range that meets the arriving part is refused
//   with "ring unstable", so that a node pulling from this one waits until
//   this one is up to date, or asks another (node::refuses_listing).
// Copies from other nodes (moves, replicas) and the peers' questions about
// single entries keep their answers: they are about what the node holds, as
// are walks.
//
// Arriving or not, a client's replica read of an entry outside the part the
// node keeps up to date, ]p(F); self] by its predecessor's latest word
// (held_copies.hpp; it widens once the copies the predecessor asked for
// have arrived), is answered "ring unstable" without running: after a
// ring change the node keeps copies that their owner no longer updates, and
// a client with an older view of the ring still reads them here.
#pragma once

#include "chord/node.hpp"
#include "network/protocol/messages.hpp"

namespace kel::chord {

enum class arrival_wait {
    none,           // answer as the store says
    if_not_found,   // "ring unstable" in place of "not found"
    always,         // "ring unstable" without running
};

// What the arrival and the held copies ask of `carrier`'s answer; sees a
// pause first.
arrival_wait arrival_wait_for(node& ring, const chord_carrier_request& carrier);

}  // namespace kel::chord
