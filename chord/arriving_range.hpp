// kel::chord::arriving_range, the part of the ring whose entries this node
// may hold older, or not at all, while the ring holds them newer elsewhere:
// a node that has just joined (on an empty store or on the store of an
// earlier run) or stood still holds ]successor; self] that way until it has
// pulled it, and a node whose predecessor left owns the range that
// predecessor held.
//
// The part always ends at the node itself, so its start names it: ]from;
// self]. Widening keeps what it covered, and moves the generation on, so
// that the end of a pull started before (of a narrower part, or of what the
// ring held before the node came back) does not end it. The part
// remembers when it began (the first widening after it was empty).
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
    // The part becomes ]from; self] joined with what it covered.
    // REQUIRES: from is not self (a node alone owns the whole ring).
    void widen(const id& from, const id& self) {
        if (!from_) since_ = std::chrono::steady_clock::now();
        // A pull under way may have listed the part before the node came
        // back: even where the part stays as it was, that pull ends nothing.
        ++generation_;
        // An older start outside ]from; self] already covers that part.
        if (from_ && !interval{from, self}.contains(*from_)) return;
        from_ = from;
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

    // When the part began. REQUIRES: !empty().
    std::chrono::steady_clock::time_point since() const noexcept { return since_; }

private:
    std::optional<id> from_;
    std::chrono::steady_clock::time_point since_;
    std::uint64_t generation_ = 0;
};

}  // namespace kel::chord
