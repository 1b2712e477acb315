// What the ring node needs of arcs beyond the predicates of core: building
// the arc of a node alone on its ring, telling that it is alone, and
// comparing two arcs by identifiers.
#pragma once

#include "core/node_info.hpp"

namespace kel::chord {

// The arc of a node alone on its ring: three copies of `self`.
arc make_arc(const node_info& self);

// The three identifiers are equal; endpoints are not looked at.
bool is_alone(const arc& value) noexcept;

// The self and successor endpoints are both set (the predecessor is not
// looked at): the node can be reached and can reach its successor.
bool has_valid_arc(const arc& value) noexcept;

// Pairwise equal identifiers; endpoints are ignored.
bool operator==(const arc& a, const arc& b) noexcept;
bool operator!=(const arc& a, const arc& b) noexcept;

}  // namespace kel::chord
