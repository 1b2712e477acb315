// The finger table of a ring node: 256 long-distance entries, entry i for the
// node believed to succeed self + 2^i.
//
// A plain fixed-size value (no allocation); the ring node guards its own
// table with a lock and hands out copies, on which these functions run.
#pragma once

#include "core/id.hpp"
#include "core/node_info.hpp"

#include <array>
#include <cstddef>

namespace kel::chord {

struct finger {
    id start;  // self.id + 2^i, modulo 2^256
    arc node;  // the arc of the node believed to succeed start
};

constexpr std::size_t finger_count = 256;
using finger_table = std::array<finger, finger_count>;

// Entry i becomes {own.self.id + 2^i, own}.
void reset_fingers(finger_table& table, const arc& own);

// Scans the entries from the last to the first and returns the arc of the
// first one that is valid and whose node lies in ]own.self.id; target[;
// `own` when none does.
arc closest_preceding_finger(const finger_table& table, const arc& own, const id& target);

}  // namespace kel::chord
