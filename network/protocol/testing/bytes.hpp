// Helpers of the wire tests: byte strings from hexadecimal text, and the
// bytes of a gather list.
#pragma once

#include "network/protocol/wire/windows.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kel::testing {

using bytes = std::vector<std::uint8_t>;

// "0E 00 01" -> {0x0E, 0x00, 0x01}.
inline bytes from_hex(const std::string& text) {
    bytes result;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) result.push_back(static_cast<std::uint8_t>(value));
    return result;
}

inline std::string to_hex(const bytes& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : data) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

inline bytes gathered(const serialization::gather_list& list) {
    bytes result(list.byte_count());
    serialization::gather_pieces(list, result.data());
    return result;
}

}  // namespace kel::testing
