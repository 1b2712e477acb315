// kel::chord::interval, a clockwise arc of the ring between two identifiers.
//
// The arc runs upwards from `begin` to `end`, wrapping from the largest
// identifier to zero; the caller picks which ends belong to it through the
// test it calls. When begin equals end the arc is the whole ring: contains()
// and contains_closed_open() hold for every identifier, contains_open() for
// every identifier but begin.
#pragma once

#include "core/id.hpp"

#include <iosfwd>
#include <vector>

namespace kel::chord {

struct interval {
    id begin;
    id end;

    bool contains(const id& x) const noexcept;              // x in ]begin; end]
    bool contains_open(const id& x) const noexcept;         // x in ]begin; end[
    bool contains_closed_open(const id& x) const noexcept;  // x in [begin; end[
};

// The identifiers that lie in both ]a.begin; a.end] and ]b.begin; b.end]:
// none, one arc, or two arcs where each of the two covers both ends of the
// other; in a's order from a.begin.
std::vector<interval> intersection(const interval& a, const interval& b);

// The identifiers of ]a.begin; a.end] outside ]b.begin; b.end]: none when
// b is the whole ring, otherwise a's intersection with ]b.end; b.begin].
std::vector<interval> difference(const interval& a, const interval& b);

// Every identifier of `inner` lies in `outer`.
bool covers(const interval& outer, const interval& inner) noexcept;

// "begin;end", each in the identifier's stream form.
std::ostream& operator<<(std::ostream& os, const interval& value);

}  // namespace kel::chord
