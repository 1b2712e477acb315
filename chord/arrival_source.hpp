// kel::chord::arrival_source, where the pull of what a node holds while it
// arrives takes the entries from: `first`, or, while a node refuses to list
// the range because it is still arriving there itself (it may hold older
// copies than the ring), the next node in the walk's direction, up to
// `stand_ins` nodes further.
#pragma once

#include "core/node_info.hpp"

#include <cstdint>

namespace kel::chord {

struct arrival_source {
    node_info first;
    bool toward_predecessors = false;
    std::uint32_t stand_ins = 0;
};

}  // namespace kel::chord
