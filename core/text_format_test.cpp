/*
 * Pins the exact texts of the formatters, chiefly at their edges: the divisor, the unit length,
 * the last moment of the year 3000 and values too large for a signed count. One moment, 2015-02-06
 * 16:54:26 UTC, is fed in as a time point, a tick count, a std::tm and a ptime, so the forms can
 * be compared.
 */
#include "core/text_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kel::text {
namespace {

TEST(uint_to_string, writes_plain_decimal_digits) {
    EXPECT_EQ("0", uint_to_string(0));
    EXPECT_EQ("7", uint_to_string(7));
    EXPECT_EQ("100", uint_to_string(100));
    EXPECT_EQ("18446744073709551615", uint_to_string(std::numeric_limits<std::uint64_t>::max()));
}

TEST(format_size, writes_iec_prefixes_and_karma_numbers) {
    struct size_case {
        std::uint64_t value;
        const char* expected;
    };
    // Pairs around the divisor show when a division happens. 1073741823 is one byte short of 1
    // GiB: after two divisions it is just under 1024, so it stays in MiB, yet three decimals round
    // it to "1024.0". The largest value becomes 2^64 as a double, hence exactly 16.0 EiB.
    const size_case cases[] = {
        {0, "0.0 B"},
        {1, "1.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KiB"},
        {1025, "1.001 KiB"},
        {1536, "1.5 KiB"},
        {2047, "1.999 KiB"},
        {1048575, "1023.999 KiB"},
        {16777216, "16.0 MiB"},
        {1073741823, "1024.0 MiB"},
        {1000000000000, "931.323 GiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, format_size(c.value, "B", 1024.0)) << c.value;
    }
}

TEST(format_size, bounds_the_unit_and_the_divisions) {
    // 25 characters is the longest unit accepted; one more gives an empty text.
    const std::string unit25(25, 'u');
    EXPECT_EQ("1.0 " + unit25, format_size(1, unit25.c_str(), 1024.0));
    EXPECT_EQ("", format_size(1, std::string(26, 'u').c_str(), 1024.0));
    // Dividing by 1.0 changes nothing, so only the limit of eight divisions stops it, at the last
    // prefix.
    EXPECT_EQ("5.0 YiB", format_size(5, "B", 1.0));
}

TEST(format_time_point, writes_utc_date_time_or_fixed_texts) {
    struct time_case {
        std::uint64_t time_point;
        const char* expected;
    };
    // The two values around 32535216000000000 are one microsecond apart: the last one that prints
    // and the first one refused.
    const time_case cases[] = {
        {0, "infinite"},
        {1, "1970.01.01-00.00.00.000 UTC"},
        {1423241666123456, "2015.02.06-16.54.26.123 UTC"},
        {32535215999999999, "3000.12.31-23.59.59.999 UTC"},
        // Past the year 3000, and values that would turn negative as signed.
        {32535216000000000, "invalid time"},
        {std::uint64_t{1} << 63, "invalid time"},
        {std::numeric_limits<std::uint64_t>::max(), "invalid time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, format_time_point(c.time_point)) << c.time_point;
    }
}

TEST(to_calendar_time, splits_seconds_and_milliseconds) {
    // One second and 999999 microseconds, which must give 999 milliseconds and not round up to
    // second 2.
    const auto time = to_calendar_time(1999999);
    ASSERT_TRUE(time);
    EXPECT_EQ(1970u, time->year);
    EXPECT_EQ(1u, time->month);
    EXPECT_EQ(1u, time->day);
    EXPECT_EQ(0u, time->hour);
    EXPECT_EQ(0u, time->minute);
    EXPECT_EQ(1u, time->second);
    EXPECT_EQ(999u, time->millisecond);
    EXPECT_FALSE(to_calendar_time(std::numeric_limits<std::uint64_t>::max()));
}

TEST(format_utc_time, drops_the_fraction_and_refuses_what_it_cannot_represent) {
    EXPECT_EQ("1970-01-01T00:00:00Z", format_utc_time(0));
    // In 100-nanosecond ticks this is 1423241666.1234567 seconds; the fraction is dropped.
    EXPECT_EQ("2015-02-06T16:54:26Z", format_utc_time(14232416661234567));
    EXPECT_EQ("", format_utc_time(-1));
    EXPECT_EQ("", format_utc_time(std::numeric_limits<std::int64_t>::max()));
}

TEST(format_iso_time, refuses_fields_outside_the_calendar) {
    std::tm time{};
    time.tm_year = 115;
    time.tm_mon = 1;
    time.tm_mday = 6;
    time.tm_hour = 16;
    time.tm_min = 54;
    time.tm_sec = 26;
    EXPECT_EQ("2015-02-06T16:54:26Z", format_iso_time(time));
    // The largest offset to which 1900 can be added without overflowing an int.
    time.tm_year = std::numeric_limits<int>::max() - 1900;
    EXPECT_EQ("", format_iso_time(time));
    // The year is valid again, so the minute alone causes the next refusal.
    time.tm_year = 115;
    time.tm_min = -1;
    EXPECT_EQ("", format_iso_time(time));
}

TEST(format_utc_ptime, writes_to_the_second) {
    const auto time = boost::posix_time::ptime(boost::gregorian::date(2015, 2, 6),
                                               boost::posix_time::time_duration(16, 54, 26, 123456));
    EXPECT_EQ("2015-02-06T16:54:26Z", format_utc_ptime(time));
}

}  // namespace
}  // namespace kel::text
