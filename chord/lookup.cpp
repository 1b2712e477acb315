// Lookups: which node precedes, and which node is responsible for, an
// identifier. Each step asks one node; a walk starts from a copy of the own
// arc and holds no lock across requests.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

// t in ]a; b]; equal bounds stand for the whole ring.
bool in_half_open(const id& t, const id& a, const id& b) { return interval{a, b}.contains(t); }

// Asks the walk's node for its closest finger preceding t and moves there.
// False when that fails or brings no progress (the finger is the asker or
// the walk's node itself).
bool jump_through_fingers(node& ring, const arc& own, const arc& current, const id& t, arc& next) {
    arc closer;
    error_code error = ring.remote_closest_preceding_finger(current.self, t, closer);
    if (!error) {
        if (closer.self.id == own.self.id || closer.self.id == current.self.id) return false;
        error = ring.ping(closer.self, next);
        if (!error) return true;
    }
    log::log(log_level::warning, boost::format("could not find the predecessor of %x in the finger's table of %x: %s") %
                                     t % current.self % error.message());
    return false;
}

// Moves the walk to its node's successor.
error_code step_to_successor(node& ring, const arc& own, const arc& current, const id& t, arc& next) {
    if (error_code error = ring.ping(current.successor, next)) {
        log::log(log_level::warning, boost::format("could not query %s: %s") %
                                         network::endpoint_to_string(current.successor.endpoint) % error.message());
        return error;
    }
    if (next.self.id == current.self.id) {
        log::log(log_level::warning,
                 boost::format("%s is its own successor") % network::endpoint_to_string(current.self.endpoint));
        return make_error_code(chord_error::ring_unstable);
    }
    if (next.self.id == own.self.id) {
        log::log(log_level::warning, boost::format("cannot find the predecessor of %x after a complete revolution") % t);
        return make_error_code(chord_error::node_not_found);
    }
    return {};
}

}  // namespace

error_code node::find_predecessor(const id& t, arc& out) {
    const arc own = get_arc();
    arc current = own;
    while (has_valid_arc(current)) {
        if (current.self.id == current.successor.id) break;
        if (in_half_open(t, current.self.id, current.successor.id)) break;
        arc next;
        if (!jump_through_fingers(*this, own, current, t, next)) {
            if (error_code error = step_to_successor(*this, own, current, t, next)) return error;
        }
        current = next;
    }
    out = current;
    return current.is_valid() ? error_code() : make_error_code(chord_error::ring_unstable);
}

error_code node::find_successor(const id& t, arc& out) {
    const arc own = get_arc();
    if (own.is_responsible_for(t)) {
        out = own;
        return {};
    }
    // The answer is the responsible node's arc as that node reports it.
    if (own.successor_is_responsible_for(t)) return ping(own.successor, out);
    arc preceding;
    if (error_code error = find_predecessor(t, preceding)) return error;
    return ping(preceding.successor, out);
}

}  // namespace kel::chord
