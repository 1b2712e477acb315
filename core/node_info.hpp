// kel::node_info, a ring node as nodes exchange it, and kel::chord::arc, a
// node's place on the ring.
//
// An endpoint is unspecified when it equals the IPv4 endpoint 0.0.0.0 port 0
// (the default); a node record with an unspecified endpoint stands for no
// node. Arcs are plain values: the ring node guards its own arc with its lock
// and hands out copies, on which these predicates run without a lock.
#pragma once

#include "core/id.hpp"
#include "core/tcp_endpoint.hpp"

#include <iosfwd>

namespace kel {

struct node_info {
    kel::id id;
    tcp_endpoint endpoint;

    // False for the unspecified endpoint 0.0.0.0 port 0.
    bool has_endpoint() const noexcept;
};

// "id - address:port", the identifier in its text form.
std::ostream& operator<<(std::ostream& os, const node_info& value);

}  // namespace kel

namespace kel::chord {

struct arc {
    node_info predecessor;
    node_info self;
    node_info successor;

    // All three endpoints specified, and either the node is alone (three
    // equal identifiers) or both neighbours differ from self.
    bool is_valid() const noexcept;

    // The successor, then the predecessor, become copies of self.
    void reset_to_self() noexcept;

    // The node owns x: x in ]predecessor; self], on a valid arc only.
    bool is_responsible_for(const id& x) const noexcept;

    // The successor owns x: x in ]self; successor], when self and successor
    // have endpoints.
    bool successor_is_responsible_for(const id& x) const noexcept;

    // a in ]self; b[.
    bool in_open_after_self(id a, id b) const noexcept;

    // a in ]b; self[.
    bool in_open_before_self(id a, id b) const noexcept;
};

// "(predecessor,self,successor)", each a node record.
std::ostream& operator<<(std::ostream& os, const arc& value);

}  // namespace kel::chord
