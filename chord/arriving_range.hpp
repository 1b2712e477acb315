// kel::chord::arriving_range, the part of a node's own range whose entries
// may still be held elsewhere: a node that has just joined owns
// ]predecessor; self] before its successor has handed that range over, and
// a node whose predecessor left owns the range that predecessor held.
//
// The part always ends at the node itself, so its start names it: ]from;
// self]. Widening keeps what it covered, and moves the generation on, so
// that the end of a pull of a narrower part does not end it; narrowing to
// a closer predecessor does not, as a pull of the wider part covers it.
// Not thread-safe: the node keeps it beside its arc, under the arc's lock.
#pragma once

#include "core/id.hpp"
#include "core/interval.hpp"

#include <cstdint>
#include <optional>

namespace kel::chord {

class arriving_range {
public:
    // The part becomes ]from; self] joined with what it covered.
    // REQUIRES: from is not self (a node alone owns the whole ring).
    void widen(const id& from, const id& self) {
        // An older start outside ]from; self] already covers that part.
        if (from_ && !interval{from, self}.contains(*from_)) return;
        from_ = from;
        ++generation_;
    }

    // The part becomes ]to; self] when that is narrower.
    void narrow(const id& to, const id& self) {
        if (from_ && interval{*from_, self}.contains_open(to)) from_ = to;
    }

    void clear() {
        if (!from_) return;
        from_.reset();
        ++generation_;
    }

    bool empty() const noexcept { return !from_; }

    bool contains(const id& key, const id& self) const { return from_ && interval{*from_, self}.contains(key); }

    // ]from; self]. REQUIRES: !empty().
    interval range(const id& self) const { return interval{*from_, self}; }

    std::uint64_t generation() const noexcept { return generation_; }

private:
    std::optional<id> from_;
    std::uint64_t generation_ = 0;
};

}  // namespace kel::chord
