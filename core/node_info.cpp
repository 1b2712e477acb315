/*
 * Decides from endpoints and identifiers whether a ring position is usable and which identifiers
 * fall to the node or its successor, and prints both records. Ownership by the node itself first
 * requires a valid arc. The successor's range needs only its two ends, so it still answers while
 * the predecessor is unset.
 */
#include "core/node_info.hpp"

#include "core/interval.hpp"

#include <ostream>
#include <string>

namespace kel {

bool node_info::has_endpoint() const noexcept { return endpoint != tcp_endpoint(); }

std::ostream& operator<<(std::ostream& os, const node_info& value) {
    // The port is written as text so that a stream left in hexadecimal mode
    // by an identifier argument still prints it in decimal.
    return os << value.id.to_string() << " - " << value.endpoint.address().to_string() << ':'
              << std::to_string(value.endpoint.port());
}

}  // namespace kel

namespace kel::chord {

bool arc::is_valid() const noexcept {
    if (!predecessor.has_endpoint() || !self.has_endpoint() || !successor.has_endpoint()) {
        return false;
    }
    const bool alone = predecessor.id == self.id && successor.id == self.id;
    // Predecessor 9, self 5, successor 9 is a ring of two and passes; 5, 5, 9 has only one
    // neighbour equal to self and fails.
    return alone || (predecessor.id != self.id && successor.id != self.id);
}

void arc::reset_to_self() noexcept {
    successor = self;
    predecessor = self;
}

bool arc::is_responsible_for(const id& x) const noexcept {
    // On a lone node both bounds are equal, and that interval holds every identifier.
    return is_valid() && interval{predecessor.id, self.id}.contains(x);
}

bool arc::successor_is_responsible_for(const id& x) const noexcept {
    return self.has_endpoint() && successor.has_endpoint() && interval{self.id, successor.id}.contains(x);
}

bool arc::in_open_after_self(id a, id b) const noexcept { return interval{self.id, b}.contains_open(a); }

bool arc::in_open_before_self(id a, id b) const noexcept { return interval{b, self.id}.contains_open(a); }

std::ostream& operator<<(std::ostream& os, const arc& value) {
    return os << '(' << value.predecessor << ',' << value.self << ',' << value.successor << ')';
}

}  // namespace kel::chord
