// Expiry times cross the C interface as seconds since 1970 and travel as
// microseconds.
#pragma once

#include <cstdint>
#include <limits>

namespace kel::api {

// The largest time a node keeps: the store and the wire take microseconds
// as a signed 64-bit count.
inline constexpr std::uint64_t max_expiry_microseconds = std::numeric_limits<std::int64_t>::max();

// Sets `microseconds` to `base` (microseconds since 1970) plus `seconds`
// converted. Returns false, leaving `microseconds` as it was, for negative
// `seconds` or a result above max_expiry_microseconds: multiplied or added
// in 64 bits such a time would wrap into the past or to "never".
// REQUIRES: base <= max_expiry_microseconds.
inline bool to_microseconds(std::int64_t seconds, std::uint64_t& microseconds, std::uint64_t base = 0) {
    constexpr std::uint64_t per_second = 1000000u;
    if (seconds < 0) return false;
    const auto whole = static_cast<std::uint64_t>(seconds);
    // Compared before multiplying and adding, so that neither can wrap.
    if (whole > (max_expiry_microseconds - base) / per_second) return false;
    microseconds = base + whole * per_second;
    return true;
}

}  // namespace kel::api
