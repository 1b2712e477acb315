/*
 * Turns byte counts and points in time into text. Both time paths pass their seconds through
 * to_utc_tm, which bounds them before the C library breaks them down. Time points then go through
 * calendar_time to the dotted form with milliseconds, while tick counts and ptimes meet in
 * format_iso_time, which checks the fields again because callers can also hand it a std::tm of
 * their own.
 */
#include "core/text_format.hpp"

#include "core/time_point_generator.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/spirit/include/karma.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kel::text {

namespace {

namespace karma = boost::spirit::karma;

constexpr std::size_t max_unit_length = 25;
constexpr int max_size_divisions = 8;

// 3001-01-01 00:00:00 UTC, since 1970: the first second that cannot be
// represented.
constexpr std::chrono::seconds end_of_representable(32535216000);

// Broken-down UTC of `seconds`; empty outside 1970 to the end of 3000, where
// the C library's conversion is not relied upon.
std::optional<std::tm> to_utc_tm(std::int64_t seconds) {
    if (seconds < 0 || seconds >= end_of_representable.count()) return std::nullopt;
    const auto value = static_cast<std::time_t>(seconds);
    std::tm result{};
    // gmtime_r fills the caller's buffer, where gmtime would share one static result between
    // threads.
    if (gmtime_r(&value, &result) == nullptr) return std::nullopt;
    return result;
}

bool field_within(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

std::string uint_to_string(std::uint64_t value) {
    char digits[20];  // 2^64 - 1 has 20 digits
    // to_chars writes no terminating zero, so the string is built from the two pointers. The
    // buffer holds the widest value, so the conversion cannot run out of room.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

const char* const size_prefixes[9] = {" ", " Ki", " Mi", " Gi", " Ti", " Pi", " Ei", " Zi", " Yi"};

std::string format_size(std::uint64_t value, const char* unit, double divisor) {
    // strlen reads the unit, so it must not be null.
    if (std::strlen(unit) > max_unit_length) return {};
    auto scaled = static_cast<double>(value);
    int divisions = 0;
    // The cap keeps the index inside the nine prefixes and also ends the loop for a divisor of
    // 1.0, which never shrinks the value. 1536 by 1024.0 takes one division and leaves 1.5 with "
    // Ki".
    while (scaled >= divisor && divisions < max_size_divisions) {
        scaled /= divisor;
        ++divisions;
    }
    // The number never needs more than a dozen characters ("1024.0", "5.0e-05"),
    // and the unit is bounded above.
    char buffer[64];
    char* end = buffer;
    // generate moves end past what it wrote. double_ keeps at most three decimals and at least
    // one, so 1025 / 1024 = 1.00097... prints as "1.001".
    if (!karma::generate(end, karma::double_ << karma::string << karma::string, scaled,
                         std::string(size_prefixes[divisions]), std::string(unit))) {
        return {};
    }
    return std::string(buffer, end);
}

std::optional<calendar_time> to_calendar_time(std::uint64_t time_point) {
    if (time_point > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const auto utc = to_utc_tm(static_cast<std::int64_t>(time_point / 1000000));
    if (!utc) return std::nullopt;
    calendar_time result;
    // std::tm counts years from 1900 and months from 0.
    result.year = static_cast<std::uint32_t>(utc->tm_year + 1900);
    result.month = static_cast<std::uint32_t>(utc->tm_mon + 1);
    result.day = static_cast<std::uint32_t>(utc->tm_mday);
    result.hour = static_cast<std::uint32_t>(utc->tm_hour);
    result.minute = static_cast<std::uint32_t>(utc->tm_min);
    result.second = static_cast<std::uint32_t>(utc->tm_sec);
    // Cut, not rounded: a remainder of 999999 microseconds gives 999, so it never spills over into
    // the next second.
    result.millisecond = static_cast<std::uint32_t>((time_point % 1000000) / 1000);
    return result;
}

std::string format_time_point(std::uint64_t time_point) {
    // Tested first, because 0 would otherwise print as the start of 1970.
    if (time_point == 0) return "infinite";
    const auto time = to_calendar_time(time_point);
    if (!time) return "invalid time";
    char buffer[date_time_text_size];
    const char* end = write_date_time(*time, buffer);
    return std::string(buffer, static_cast<std::size_t>(end - buffer)) + " UTC";
}

std::string format_iso_time(const std::tm& time) {
    const int year = time.tm_year + 1900;
    // Fields in their calendar ranges keep the text at exactly 20 characters.
    if (!field_within(year, 1970, 3000) || !field_within(time.tm_mon, 0, 11) ||
        !field_within(time.tm_mday, 1, 31) || !field_within(time.tm_hour, 0, 23) ||
        !field_within(time.tm_min, 0, 59) || !field_within(time.tm_sec, 0, 60)) {
        return {};
    }
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", year,
                                     time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min,
                                     time.tm_sec);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string format_utc_time(std::int64_t ticks) {
    // Must come before the division, which rounds toward zero: -1 / 10000000 is 0 and would print
    // as the epoch.
    if (ticks < 0) return {};
    const auto utc = to_utc_tm(ticks / 10000000);
    if (!utc) return {};
    return format_iso_time(*utc);
}

std::string format_utc_ptime(const boost::posix_time::ptime& time) {
    // std::tm has no field for fractions, so they are dropped here.
    return format_iso_time(boost::posix_time::to_tm(time));
}

}  // namespace kel::text
