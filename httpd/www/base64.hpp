// Base64 (RFC 4648, "=" padding) with a line feed after every 72 characters.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::www {

// Characters on one line of base64_encode's text.
constexpr std::size_t base64_line_length = 72;

// Clears `out` and writes the Base64 text of `size` bytes at `data`. A line
// feed follows each complete four-character group that brings the count of
// Base64 characters to a multiple of base64_line_length; a final padded
// group is never followed by one. A null `data` is invalid_argument.
boost::system::error_code base64_encode(const std::uint8_t* data, std::size_t size, std::string& out);

}  // namespace kel::www
