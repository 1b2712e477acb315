#include "core/sys/clock.hpp"

#include <time.h>

namespace kel {
namespace sys {
namespace {

constexpr std::uint64_t ticks_per_second = 10000000;  // 100-ns ticks
constexpr std::uint64_t nanoseconds_per_second = 1000000000;

std::uint64_t read_clock(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * nanoseconds_per_second +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The counter is CLOCK_MONOTONIC in nanoseconds.
std::uint64_t read_counter() noexcept { return read_clock(CLOCK_MONOTONIC); }

struct clock_reference {
    std::uint64_t time;     // utc_now at the start
    std::uint64_t counter;  // counter read right after it
    std::uint64_t frequency;
};

const clock_reference& reference() noexcept {
    static const clock_reference taken = [] {
        clock_reference r{};
        r.time = utc_now();
        r.counter = read_counter();
        r.frequency = performance_frequency();
        return r;
    }();
    return taken;
}

// Takes the reference before main, so that it does not depend on the first
// caller; the function-local static covers callers from other static
// initialisers.
[[maybe_unused]] const clock_reference& reference_at_start = reference();

}  // namespace

std::uint64_t utc_now() noexcept { return read_clock(CLOCK_REALTIME) / 100; }

std::uint64_t performance_frequency() noexcept { return nanoseconds_per_second; }

std::uint64_t high_resolution_now() noexcept {
    const clock_reference& r = reference();
    const std::uint64_t elapsed = read_counter() - r.counter;
    return (muldiv(elapsed, ticks_per_second, r.frequency) + r.time) / 10;
}

std::uint64_t muldiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    // a * b / c = q * b + r * s + r * u / c, with a = q * c + r, b = s * c + u.
    const std::uint64_t q = a / c, r = a % c;
    const std::uint64_t s = b / c, u = b % c;
    const std::uint64_t result = q * b + r * s;
    if (r == 0 || u == 0) return result;
    // Below 2^32 both remainders fit 32 bits, so their product fits 64.
    if (c < (std::uint64_t{1} << 32)) return result + r * u / c;
    __extension__ using uint128 = unsigned __int128;
    return result + static_cast<std::uint64_t>(static_cast<uint128>(r) * u / c);
}

}  // namespace sys
}  // namespace kel
