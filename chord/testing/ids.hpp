// For tests: ring identifiers set by their highest (and lowest) 64 bits.
#pragma once

#include "core/id.hpp"

#include <cstdint>

namespace kel::testing {

inline id top_id(std::uint64_t top, std::uint64_t low = 0) { return id{low, 0, 0, top}; }

}  // namespace kel::testing
