/*
 * Builds and compares arcs; what make_arc returns satisfies is_alone, and has_valid_arc exactly
 * when self has an endpoint.
 */
#include "chord/arc.hpp"

namespace kel::chord {

arc make_arc(const node_info& self) { return arc{self, self, self}; }

bool is_alone(const arc& value) noexcept {
    // One neighbour equal to self is not enough: predecessor 3, self 7, successor 7 gives false.
    return value.predecessor.id == value.self.id && value.successor.id == value.self.id;
}

bool has_valid_arc(const arc& value) noexcept {
    return value.self.has_endpoint() && value.successor.has_endpoint();
}

bool operator==(const arc& a, const arc& b) noexcept {
    return a.predecessor.id == b.predecessor.id && a.self.id == b.self.id && a.successor.id == b.successor.id;
}

bool operator!=(const arc& a, const arc& b) noexcept { return !(a == b); }

}  // namespace kel::chord
