// Hexadecimal digits, for the readers and writers of printed bytes.
#pragma once

namespace kel {

constexpr char lower_hex_digits[] = "0123456789abcdef";

// The value of one hexadecimal digit in either case, -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kel
