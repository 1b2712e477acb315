// For tests: the Windows file-time ticks (100 ns) that the bridge's time
// stamps count.
#pragma once

#include <cstdint>

namespace kel::testing {

inline constexpr std::int64_t ticks_per_second = 10'000'000;

}  // namespace kel::testing
