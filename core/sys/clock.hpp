// Clocks of the system.
//
// utc_now is the wall clock in 100-nanosecond ticks since 1970-01-01 UTC.
// high_resolution_now is the clock every duration is measured with: the wall
// time of the process start plus the monotonic counter's elapsed time, in
// microseconds since 1970-01-01 UTC. It never decreases within a run and does
// not follow later changes of the wall clock. Both are async-signal-safe.
#pragma once

#include <cstdint>

namespace kel {
namespace sys {

// Current wall-clock time as 100-ns ticks since 1970-01-01 00:00:00 UTC.
std::uint64_t utc_now() noexcept;

// Ticks per second of the counter behind high_resolution_now; never 0.
std::uint64_t performance_frequency() noexcept;

// Microseconds since 1970-01-01 00:00:00 UTC, monotonic within one run.
std::uint64_t high_resolution_now() noexcept;

// a * b / c rounded down, exact without intermediate overflow; wraps modulo
// 2^64 when the true quotient does not fit.
// REQUIRES: c != 0.
std::uint64_t muldiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

}  // namespace sys
}  // namespace kel
