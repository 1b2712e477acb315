// Text built in a fixed buffer without allocating, for code that runs inside
// a signal handler. What does not fit is cut off; the text always ends with
// a zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {
namespace sys {

class fixed_text {
public:
    // REQUIRES: capacity > 0. Holds at most capacity - 1 characters.
    fixed_text(char* buffer, std::size_t capacity) noexcept;

    fixed_text(const fixed_text&) = delete;
    fixed_text& operator=(const fixed_text&) = delete;

    fixed_text& append(const char* text) noexcept;
    // Decimal, without leading zeros.
    fixed_text& append_decimal(std::uint64_t value) noexcept;
    // Lower-case hexadecimal, zero-padded on the left to at least
    // min_digits digits (printf's "%0*llx").
    fixed_text& append_hex(std::uint64_t value, unsigned min_digits) noexcept;
    // The UTC time of a time point (microseconds since 1970) as
    // YYYY.MM.DD-HH.MM.SS.mmm, without the C library's time functions, which
    // take locks.
    fixed_text& append_time(std::uint64_t time_point) noexcept;

    const char* c_str() const noexcept { return buffer_; }
    std::size_t size() const noexcept { return length_; }

    // Writes the whole text to fd, retrying short writes; failures are
    // ignored. Async-signal-safe.
    void write_to(int fd) const noexcept;

private:
    fixed_text& append_char(char c) noexcept;
    // Decimal, zero-padded on the left to width digits.
    fixed_text& append_padded(std::uint64_t value, unsigned width) noexcept;

    char* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

}  // namespace sys
}  // namespace kel
