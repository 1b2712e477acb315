/*
 * Checks truncation and the extremes of number formatting against literal text, and the time
 * format against both known dates and the formatter in core/text_format.
 */
#include "core/sys/fixed_text.hpp"

#include "core/text_format.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kel {
namespace sys {
namespace {

TEST(fixed_text, cuts_what_does_not_fit) {
    char buffer[8];
    fixed_text text(buffer, sizeof buffer);
    // The first six characters leave room for one more, so only the padding zero of "0abc" gets
    // in.
    text.append("ab").append_decimal(1234).append_hex(0xabc, 4);
    EXPECT_STREQ(text.c_str(), "ab12340");
    EXPECT_EQ(text.size(), 7u);
}

TEST(fixed_text, numbers) {
    char buffer[80];
    fixed_text text(buffer, sizeof buffer);
    text.append_decimal(0).append(" ").append_decimal(UINT64_MAX).append(" ").append_hex(0xbeef, 2).append(" ");
    text.append_hex(UINT64_MAX, 16).append(" ").append_hex(0, 8).append(" ").append_hex(0x7ffd00000000, 8);
    EXPECT_STREQ(text.c_str(), "0 18446744073709551615 beef ffffffffffffffff 00000000 7ffd00000000");
}

std::string signal_safe_time(std::uint64_t time_point) {
    char buffer[32];
    // The returned string copies the text before the local buffer goes out of scope.
    return fixed_text(buffer, sizeof buffer).append_time(time_point).c_str();
}

TEST(fixed_text, time_agrees_with_the_calendar) {
    const std::uint64_t day = 86400000000;
    EXPECT_EQ(signal_safe_time(0), "1970.01.01-00.00.00.000");
    EXPECT_EQ(signal_safe_time(951782400000000 + 123456), "2000.02.29-00.00.00.123");
    // One microsecond before March 2100, which follows February 28 because 2100 is no leap year.
    EXPECT_EQ(signal_safe_time(4107542400000000 - 1), "2100.02.28-23.59.59.999");
    // The fixed seed repeats the same time points on each run, so a failure can be reproduced.
    std::mt19937_64 random(19700101);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t time_point = random() % (day * 365 * 1030);  // to the year 3000
        ASSERT_EQ(signal_safe_time(time_point) + " UTC", text::format_time_point(time_point)) << time_point;
    }
}

}  // namespace
}  // namespace sys
}  // namespace kel
