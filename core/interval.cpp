#include "core/interval.hpp"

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

std::ostream& operator<<(std::ostream& os, const interval& value) {
    return os << value.begin << ';' << value.end;
}

}  // namespace kel::chord
