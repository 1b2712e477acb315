// kel::chord::arriving_range, the part of the ring whose entries this node
// may hold older, or not at all, while the ring holds them newer elsewhere:
// a node that has just joined (on an empty store or on the store of an
// earlier run) or stood still holds ]successor; self] that way until it has
// pulled it, and a node whose predecessor left owns the range that
// predecessor held, ]new predecessor; lost one], beside its own, which it
// held all along.
//
// The part lies before the node: ]from; to], to in ]from; self]. Widening
// takes the hull of what it covered and the new part (the farther start,
// the nearer end), and moves the generation on, so that the end of a pull
// started before (of a narrower part, or of what the ring held before the
// node came back) does not end it. The part remembers when it began (the
// first widening after it was empty).
// Not thread-safe: the node keeps it beside its arc, under the arc's lock.
#pragma once

#include "core/id.hpp"
#include "core/interval.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kel::chord {

class arriving_range {
public:
    // The part becomes ]from; to] joined with what it covered.
    // `kept_as_copies`: the node kept copies of all of ]from; to] as their
    // owner sent them (held_copies.hpp).
    // REQUIRES: to lies in ]from; self]; from is self only for the whole
    // ring, ]self; self] (a node left alone before its range arrived).
    void widen(const id& from, const id& to, const id& self, bool kept_as_copies) {
        // A pull under way may have listed the part before the node came
        // back: even where the part stays as it was, that pull ends nothing,
        // and the successor must take the node back again.
        ++generation_;
        taken_back_by_.reset();
        if (!from_) {
            since_ = std::chrono::steady_clock::now();
            from_ = from;
            to_ = to;
            only_kept_copies_ = kept_as_copies;
            return;
        }
        only_kept_copies_ = only_kept_copies_ && kept_as_copies;
        // An older start outside ]from; self] lies farther back already.
        if (interval{from, self}.contains(*from_)) from_ = from;
        if (to_ != self && interval{to_, self}.contains(to)) to_ = to;
    }

    // The node joined or stood still: until the part has arrived its
    // clients' writes to it are refused (node::refuses_write).
    // REQUIRES: !empty().
    void refuse_writes() noexcept { writes_refused_ = true; }
    bool writes_refused() const noexcept { return writes_refused_; }
    // Every part widened in was kept as copies: an entry the store lacks is
    // on its way only if a write went past this node.
    bool only_kept_copies() const noexcept { return only_kept_copies_; }

    // The successor named the node as its predecessor while the part stood
    // as it is now: it answers for none of the node's own range any more,
    // and held all of it meanwhile (node::bring).
    void taken_back_by(const id& successor) { taken_back_by_ = successor; }
    const std::optional<id>& taken_back_by() const noexcept { return taken_back_by_; }

    void clear() {
        if (!from_) return;
        from_.reset();
        writes_refused_ = false;
        taken_back_by_.reset();
        ++generation_;
    }

    bool empty() const noexcept { return !from_; }

    bool contains(const id& key) const { return from_ && range().contains(key); }

    // The part is ]self; self].
    bool whole_ring() const noexcept { return from_ && *from_ == to_; }

    // ]from; to]. REQUIRES: !empty().
    interval range() const { return interval{*from_, to_}; }

    std::uint64_t generation() const noexcept { return generation_; }

    // When the part began. REQUIRES: !empty().
    std::chrono::steady_clock::time_point since() const noexcept { return since_; }

private:
    std::optional<id> from_;
    id to_;  // meaningful while from_ is set
    bool writes_refused_ = false;
    bool only_kept_copies_ = false;
    std::optional<id> taken_back_by_;
    std::chrono::steady_clock::time_point since_;
    std::uint64_t generation_ = 0;
};

}  // namespace kel::chord
