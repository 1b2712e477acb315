// kel::chord::held_copies, the part of the ring whose entries this node
// keeps up to date, as owner or as copy holder: ]p(F); self] by the latest
// word of the ring. A client's read of a copy (the library's replica read)
// is answered only inside it: after a ring change a node keeps old copies of
// ranges that their owners no longer send it, and a client whose view of
// the ring is older still asks it for them.
//
// The start is learnt from the predecessor, which asks this node every
// stable pass to keep ]its p(F-1); itself] (the replication request). It
// narrows at once, on that word or on a closer predecessor (whose arrival
// makes the old p(F-1) the new p(F); with F above 2 the part narrows to
// ]old p1; self] until the predecessor's next word); it widens only once
// the pull that the request starts has brought every copy of the wider
// part (the kernel's replicator tells). A farther predecessor, a join or a
// reset leaves the node's own range only, until the predecessor's word; a
// pause drops the copies of the successor's range, until the predecessor's
// next word has brought them again.
// Not thread-safe: the node keeps it beside its arc, under the arc's lock.
#pragma once

#include "core/id.hpp"
#include "core/interval.hpp"

namespace kel::chord {

class held_copies {
public:
    // ]predecessor; self] alone (the whole ring when the node is alone).
    void reset(const id& predecessor) { from_ = asked_ = predecessor; }
    // A predecessor closer than `previous`, which this node held before.
    void closer_predecessor(const id& previous, const id& self) { narrow(previous, self); }
    // The predecessor asked this node to keep ]from; predecessor]; true
    // when the part narrowed.
    bool asked(const id& from, const id& self) {
        const bool narrowed = narrow(from, self);
        asked_ = from;
        return narrowed;
    }
    // The node stood still while the ring went on without it: copies of
    // its successor's range, which it keeps in a ring of at most F nodes,
    // are no longer current. They are kept again once the predecessor's
    // next word has brought them (asked, copies_arrived).
    // A pull asked for before the pause may end after it, having listed
    // what the successor held before: only a word after it widens again.
    void stood_still(const id& successor, const id& self) {
        if (narrow(successor, self)) asked_ = from_;
    }
    // Every copy of ]from; predecessor] has arrived from the predecessor.
    void copies_arrived(const id& from) {
        if (from == asked_) from_ = from;
    }
    bool holds(const id& x, const id& self) const { return interval{from_, self}.contains(x); }
    // Every identifier of ]start; self] is kept here.
    bool holds_all_after(const id& start, const id& self) const {
        return start == from_ || interval{from_, self}.contains(start);
    }

private:
    // A start inside the part becomes its start; true when it moved. A
    // start at this node is the whole ring (a ring of two with factor 2),
    // which only widens.
    bool narrow(const id& from, const id& self) {
        if (from == self || from == from_ || (from_ != self && !interval{from_, self}.contains(from))) return false;
        from_ = from;
        return true;
    }

    id from_;
    id asked_;
};

}  // namespace kel::chord
