// Expiry times cross the C interface as seconds since 1970 and travel as
// microseconds.
#pragma once

#include <cstdint>

namespace kel::api {

// Wraps like the 64-bit arithmetic it is; no overflow test.
inline std::uint64_t to_microseconds(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds) * 1000000u;
}

}  // namespace kel::api
