/*
 * Compares muldiv with chosen results and with 128-bit arithmetic on random operands, then holds
 * the clocks against a separate reading of CLOCK_REALTIME and against going backwards.
 */
#include "core/sys/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <time.h>

namespace kel {
namespace sys {
namespace {

__extension__ using uint128 = unsigned __int128;

// The product of two 64-bit values fits 128 bits, so only the final cast can lose anything: it
// keeps the quotient modulo 2^64, as muldiv promises.
std::uint64_t muldiv_oracle(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint64_t>(static_cast<uint128>(a) * b / c);
}

TEST(muldiv, named_cases) {
    struct muldiv_case {
        const char* name;
        std::uint64_t a, b, c, expected;
    };
    // With this operand the product passes 2^64 although the quotient is 2^63 again, so
    // multiplying first in 64 bits would fail.
    const std::uint64_t top = std::uint64_t{1} << 63;
    const muldiv_case cases[] = {
        {"product above 2^64", top, 10000000, 10000000, top},
        {"exact", 3, 10000000, 3, 10000000},
        {"rounds down", 10, 10, 3, 33},
        {"zero", 0, 123456789, 7, 0},
        {"divisor at 2^32 takes the wide path", (std::uint64_t{1} << 40) + 5, (std::uint64_t{1} << 33) + 7,
         std::uint64_t{1} << 32, muldiv_oracle((std::uint64_t{1} << 40) + 5, (std::uint64_t{1} << 33) + 7, std::uint64_t{1} << 32)},
        {"largest operands", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {"nanoseconds to ticks", 1999999999, 10000000, 1000000000, 19999999},
    };
    for (const muldiv_case& c : cases) EXPECT_EQ(muldiv(c.a, c.b, c.c), c.expected) << c.name;
}

TEST(muldiv, agrees_with_128_bit_arithmetic) {
    // The fixed seed gives the same operands in every run, so a failure can be repeated.
    std::mt19937_64 random(20150206);
    // Divisors below and above 2^32 take the two paths; quotients that do not
    // fit 64 bits wrap in both.
    for (int i = 0; i < 200000; ++i) {
        // The random shift spreads the values over all bit lengths; unshifted ones would almost
        // never be below 2^32.
        const std::uint64_t a = random() >> (random() % 64);
        const std::uint64_t b = random() >> (random() % 64);
        // Setting the lowest bit keeps the divisor from being zero, which muldiv does not accept.
        const std::uint64_t c = (random() >> (random() % 64)) | 1;
        ASSERT_EQ(muldiv(a, b, c), muldiv_oracle(a, b, c)) << a << " * " << b << " / " << c;
    }
}

std::uint64_t wall_clock_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

TEST(clocks, agree_with_the_wall_clock) {
    const std::uint64_t second = 1000000;
    const std::uint64_t wall = wall_clock_microseconds();
    // Dividing 100-ns ticks by 10 gives microseconds, and the tolerance of one second covers the
    // time between the readings.
    EXPECT_LT(std::max(utc_now() / 10, wall) - std::min(utc_now() / 10, wall), second);
    EXPECT_LT(std::max(high_resolution_now(), wall) - std::min(high_resolution_now(), wall), second);
    EXPECT_EQ(performance_frequency(), 1000000000u);
}

TEST(clocks, high_resolution_clock_never_goes_back) {
    std::uint64_t previous = high_resolution_now();
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t now = high_resolution_now();
        // Equal readings are allowed, as several calls can fall within one microsecond.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace sys
}  // namespace kel
