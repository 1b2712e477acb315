// For tests: the time of the first statement, in microseconds since 1970.
#pragma once

#include <cstdint>

namespace kel::testing {

inline constexpr std::uint64_t t0 = 1'700'000'000'000'000;

}  // namespace kel::testing
