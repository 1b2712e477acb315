/*
 * Formats byte counts and raw bytes as text for the reports.
 */
#include "tool/printed_forms.hpp"

#include "core/text_format.hpp"

namespace kel::tool {

std::string size_text(std::uint64_t bytes) { return text::format_size(bytes, "B", 1024.0); }

std::string hex_text(const leveldb::Slice& bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Made unsigned before the shift: a negative char would index ahead of hex_digits.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 0xf];
    }
    return text;
}

}  // namespace kel::tool
