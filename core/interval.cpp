#include "core/interval.hpp"

#include <algorithm>
#include <ostream>

namespace kel::chord {

// Each test joins its two bound checks with "and" when the arc does not wrap,
// and with "or" when it wraps past zero or covers the whole ring (begin equal
// to end), which is what makes a node alone on its ring own every identifier.

bool interval::contains(const id& x) const noexcept {
    return begin < end ? (begin < x && x <= end) : (begin < x || x <= end);
}

bool interval::contains_open(const id& x) const noexcept {
    return begin < end ? (begin < x && x < end) : (begin < x || x < end);
}

bool interval::contains_closed_open(const id& x) const noexcept {
    return begin < end ? (begin <= x && x < end) : (begin <= x || x < end);
}

bool covers(const interval& outer, const interval& inner) noexcept {
    if (outer.begin == outer.end) return true;
    if (inner.begin == inner.end) return false;
    return outer.contains(inner.end) && interval{outer.begin, inner.end}.contains_closed_open(inner.begin);
}

std::vector<interval> intersection(const interval& a, const interval& b) {
    if (a.begin == a.end) return {b};
    if (b.begin == b.end) return {a};
    // Positions are measured from a.begin: a is ]0; length], and b one arc
    // of that line, or two when it wraps past a.begin.
    const id length = a.end - a.begin;
    const id from = b.begin - a.begin;
    const id to = b.end - a.begin;
    std::vector<interval> pieces;
    const auto keep = [&](const id& start, const id& stop) {
        if (start < stop) pieces.push_back({a.begin + start, a.begin + stop});
    };
    if (from < to) {
        keep(from, std::min(to, length));
    } else {
        keep(id{}, std::min(to, length));
        keep(from, length);
    }
    return pieces;
}

std::vector<interval> difference(const interval& a, const interval& b) {
    if (b.begin == b.end) return {};
    return intersection(a, {b.end, b.begin});
}

std::ostream& operator<<(std::ostream& os, const interval& value) {
    return os << value.begin << ';' << value.end;
}

}  // namespace kel::chord
