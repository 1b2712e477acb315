#include "core/sys/fixed_text.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kel {
namespace sys {

fixed_text::fixed_text(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = '\0';
}

fixed_text& fixed_text::append_char(char c) noexcept {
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
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) append_char(digits[--count]);
    return *this;
}

fixed_text& fixed_text::append_hex(std::uint64_t value, unsigned digits) noexcept {
    for (unsigned i = digits; i > 0; --i) {
        const unsigned shift = 4 * (i - 1);
        append_char("0123456789abcdef"[shift < 64 ? (value >> shift) & 0xf : 0]);
    }
    return *this;
}

void fixed_text::write_to(int fd) const noexcept { write_all(fd, buffer_, length_); }

void write_all(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_all(int fd, const char* text) noexcept { write_all(fd, text, std::strlen(text)); }

}  // namespace sys
}  // namespace kel
