// Printed forms of byte sizes and points in time.
//
// A time point is a count of microseconds since 1970-01-01 00:00:00 UTC; as
// an expiry time, 0 means none. A tick count is a count of 100-nanosecond
// ticks since the same epoch. Times from outside the range 1970 to the end of
// the year 3000 cannot be represented and print as a fixed text (see each
// function). Every function is thread-safe and keeps no state.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kel::text {

// A broken-down UTC time. Its layout (seven 32-bit fields, nothing between
// them) is part of the client library's log callback interface.
struct calendar_time {
    std::uint32_t year = 0;  // 1970 to 3000
    std::uint32_t month = 0;  // 1 to 12
    std::uint32_t day = 0;  // 1 to 31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    std::uint32_t millisecond = 0;
};

// The decimal digits of `value`: no sign, no leading zeros ("0" for zero).
std::string uint_to_string(std::uint64_t value);

// " ", " Ki", " Mi", ... " Yi": indexed by the number of divisions made.
extern const char* const size_prefixes[9];

// "1.5 KiB" for (1536, "B", 1024.0): divides while the value reaches the
// divisor, at most 8 times. Empty for a unit longer than 25 characters.
std::string format_size(std::uint64_t value, const char* unit, double divisor);

// "2015.02.06-16.54.26.123 UTC"; "infinite" for 0; "invalid time" for a time
// past the end of the year 3000.
std::string format_time_point(std::uint64_t time_point);

// The calendar time of a time point; empty past the end of the year 3000.
std::optional<calendar_time> to_calendar_time(std::uint64_t time_point);

// "2015-02-06T16:54:26Z" from a UTC std::tm; empty when a field lies outside
// its calendar range or the year outside 1970 to 3000.
std::string format_iso_time(const std::tm& time);

// The same text from a tick count; empty for a negative count or one past
// the end of the year 3000.
std::string format_utc_time(std::int64_t ticks);

// The same text from a ptime, to the second. REQUIRES: `time` is a date-time
// (std::out_of_range passes through for not-a-date-time and infinities).
std::string format_utc_ptime(const boost::posix_time::ptime& time);

}  // namespace kel::text
