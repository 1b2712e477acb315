/*
 * Turns bytes into Base64 text in two stages: a loop over whole three-byte groups, which also
 * breaks the lines, then a padded group for one or two bytes left over.
 */
#include "httpd/www/base64.hpp"

#include <boost/system/error_code.hpp>

namespace kel::www {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

boost::system::error_code base64_encode(const std::uint8_t* data, std::size_t size, std::string& out) {
    out.clear();
    if (data == nullptr) return make_error_code(boost::system::errc::invalid_argument);
    // Room for the characters, one line feed per 54 bytes (54 / 3 * 4 = 72) and a last padded
    // group, so appending does not reallocate.
    out.reserve(size / 3 * 4 + size / 54 + 4);
    std::size_t written = 0;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 0x3f]);
        written += 4;
        if (written % base64_line_length == 0) out.push_back('\n');
    }
    const std::size_t left = size - i;
    if (left == 0) return {};
    // One byte left gives two characters and "==", two give three and "=".
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (left == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(group >> 18) & 0x3f]);
    out.push_back(alphabet[(group >> 12) & 0x3f]);
    out.push_back(left == 2 ? alphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
    return {};
}

}  // namespace kel::www
