/*
 * Every append call funnels its characters through append_char, which alone checks the room left
 * and keeps the closing zero, so no caller has to measure anything first. Numbers become digits by
 * arithmetic on the stack, and a time is first split into civil fields and then written as padded
 * numbers. The calls return the object and can be chained; write_to hands over just the characters
 * gathered so far.
 */
#include "core/sys/fixed_text.hpp"

#include "core/hex.hpp"
#include "core/raw_file.hpp"
#include "core/text_format.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kel {
namespace sys {
namespace {

// The civil date of a day count since 1970-01-01 in the proleptic Gregorian
// calendar, counted from 0000-03-01 so that leap days end each year.
text::calendar_time to_calendar_time(std::uint64_t time_point) noexcept {
    text::calendar_time t;
    const std::uint64_t seconds = time_point / 1000000;
    t.millisecond = static_cast<std::uint32_t>(time_point / 1000 % 1000);
    t.second = static_cast<std::uint32_t>(seconds % 60);
    t.minute = static_cast<std::uint32_t>(seconds / 60 % 60);
    t.hour = static_cast<std::uint32_t>(seconds / 3600 % 24);
    const std::uint64_t days = seconds / 86400 + 719468;
    const std::uint64_t era = days / 146097;
    const std::uint64_t day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365. For the last day of an era, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March on span 153 days. Day 365 gives month 11, February, and the next line
    // makes it day 365 - 337 + 1 = 29.
    const std::uint64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
    t.day = static_cast<std::uint32_t>(day_of_year - (153 * month_index + 2) / 5 + 1);
    t.month = static_cast<std::uint32_t>(month_index < 10 ? month_index + 3 : month_index - 9);
    t.year = static_cast<std::uint32_t>(year_of_era + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

}  // namespace

fixed_text::fixed_text(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
}

fixed_text& fixed_text::append_char(char c) noexcept {
    // One byte stays reserved for the zero: a capacity of 8 takes 7 characters, and later ones are
    // dropped.
    if (length_ + 1 < capacity_) {
        buffer_[length_++] = c;
        buffer_[length_] = '\0';
    }
    return *this;
}

fixed_text& fixed_text::append(const char* text) noexcept {
    while (*text != '\0') append_char(*text++);
    return *this;
}

fixed_text& fixed_text::append_decimal(std::uint64_t value) noexcept {
    // The largest 64-bit value has exactly 20 digits. They come out lowest first and are appended
    // in reverse.
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) append_char(digits[--count]);
    return *this;
}

fixed_text& fixed_text::append_hex(std::uint64_t value, unsigned min_digits) noexcept {
    // Stopping at 16 digits keeps the shift below 64 bits, beyond which it would be undefined.
    unsigned digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
    for (; min_digits > digits; --min_digits) append_char('0');
    for (unsigned i = digits; i > 0; --i) append_char(lower_hex_digits[(value >> (4 * (i - 1))) & 0xf]);
    return *this;
}

fixed_text& fixed_text::append_padded(std::uint64_t value, unsigned width) noexcept {
    // Adds a zero for each power of ten above value: 5 at width 3 is below 10 and 100, giving 005.
    // Wider values are written whole.
    for (std::uint64_t limit = 10; width > 1; --width, limit *= 10) {
        if (value < limit) append_char('0');
    }
    return append_decimal(value);
}

fixed_text& fixed_text::append_time(std::uint64_t time_point) noexcept {
    const text::calendar_time t = to_calendar_time(time_point);
    append_padded(t.year, 4).append(".").append_padded(t.month, 2).append(".").append_padded(t.day, 2);
    append("-").append_padded(t.hour, 2).append(".").append_padded(t.minute, 2).append(".").append_padded(t.second, 2);
    return append(".").append_padded(t.millisecond, 3);
}

void fixed_text::write_to(int fd) const noexcept { write_all(fd, buffer_, length_); }

}  // namespace sys
}  // namespace kel
