// Which answers wait for what a node does not hold current (holdings.hpp,
// where the node's record says why each part of the ring arrives and how
// it ends).
//
// A node started to join a ring through its peers listens before it joins,
// and stands alone until the join succeeds: it would own every entry, with
// nothing arriving, and answer from a store that may be far behind the ring.
// Until then every client statement about one entry, read or write, through
// the owner or as a replica read, is answered "ring unstable" without
// running (node::outside_ring), and it lists nothing to a peer.
//
// While part of what the node holds arrives:
// - a client's read of an entry in the arriving part (get, get with
//   metadata, metadata; through the owner or, with the interval check
//   skipped, as the replica read of the client library) is answered "ring
//   unstable" (status 18, try again) without running: what the store holds
//   may be older than what the ring acknowledged, or gone. The library
//   then asks the owner. After a join, a pause or the loss of the only
//   peer, once the successor has taken the node back, an entry of the
//   node's own range is copied from the successor first, where the
//   successor holds it current, and the read runs (node::bring): the pull
//   of the whole range lists every removal record the successor keeps for
//   a day;
// - after a join, a pause or the loss of the only peer, a client's write of
//   an entry in the arriving part (put, update, removal, compare-and-swap,
//   expiry) is answered "ring unstable" without running: a node that has
//   just joined takes ]successor; self] for its own until its first pass,
//   and its successor answers for the node's range from its own store until
//   it takes the node as its predecessor, so a removal acknowledged here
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
//   store holds no live entry either is answered "ring unstable"; it
//   changed nothing, and its replica does not reach the successor, which
//   may still hold the entry;
// - a client's put, or update with an expiry, of an entry in the arriving
//   part of which the store holds no live entry is answered "ring
//   unstable" without running: the entry may be on its way, and the put
//   would replace it where it should have been refused as already there;
//   the update would count as replacing nothing and leave no removal
//   record once it expired, so that the entry on its way came back (an
//   update without an expiry writes a version newer than any on its way).
//   In a part kept as copies only a write that went past the node could
//   have left the entry elsewhere, at the node after it: the write is
//   taken once that node says it lacks the entry, or answered "ring
//   unstable" inside a batch, which asks no peer (refusing puts there kept
//   a frozen owner's range unwritable for seconds after the ring had
//   routed around it; node::put_wait_for).
// Copies from other nodes (moves, replicas) and the peers' questions about
// single entries keep their answers: they are about what the node holds, as
// are walks.
//
// Arriving or not, a client's replica read of an entry outside the part the
// node keeps up to date, ]p(F); self] (holdings.hpp), is answered "ring
// unstable" without running: after a ring change the node keeps copies that
// their owner no longer updates, and a client with an older view of the
// ring still reads them here. A peer's listing is answered only where the
// node holds the whole range current, or where it settles a part that no
// holder holds current (node::refuses_listing): a node that pulls from this
// one asks another holder meanwhile.
//
// The answers that need a peer's word first (a read brought from the
// successor, a write whose successor is asked) never wait for it on the
// session's thread, which serves other sessions too: the caller that may
// not wait is told to ask elsewhere (arrival_wait::after_question).
#pragma once

#include "chord/node.hpp"
#include "network/protocol/messages.hpp"

namespace kel::chord {

enum class arrival_wait {
    none,            // answer as the store says
    if_not_found,    // "ring unstable" in place of "not found"
    always,          // "ring unstable" without running
    after_question,  // ask again where waiting on a peer holds up nobody
};

// What the arrival and the held copies ask of `carrier`'s answer; sees a
// pause first. `may_wait_on_peers`: the calling thread may wait on a peer
// for the answer; otherwise a question is answered after_question.
arrival_wait arrival_wait_for(node& ring, const chord_carrier_request& carrier, bool may_wait_on_peers);

}  // namespace kel::chord
