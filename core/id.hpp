// kel::id, the 256-bit identifier of nodes and entries on the ring.
//
// Four unsigned 64-bit words, w3 the most significant; ordered as a 256-bit
// unsigned number; arithmetic wraps modulo 2^256 as positions on the ring do.
// The text form is the four words in lower-case hexadecimal without padding,
// most significant first, joined by "-": 1a-0-ff-1. The stream form writes
// the words in the stream's current base, so boost::format("%x") % id gives
// the text form.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kel {

struct id {
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    std::uint64_t w2 = 0;
    std::uint64_t w3 = 0;

    // The Keccak-256 digest of `size` bytes at `data`; digest bytes 0 to 7
    // form w0 (least significant byte first), ..., bytes 24 to 31 form w3.
    static id from_bytes(const void* data, std::uint64_t size) noexcept;

    // 2^exponent, for exponent 0 to 255.
    static id power_of_two(unsigned exponent) noexcept;

    // Reads four hexadecimal numbers separated by single "-" from the start of
    // `text` (leading zeros and upper case accepted, no spaces skipped, each
    // number at most 64 bits); text after the fourth number is not examined.
    // On failure returns serialization error 1 and leaves `out` unchanged.
    static boost::system::error_code parse(const std::string& text, id& out);

    std::string to_string() const;
};

bool operator==(const id& a, const id& b) noexcept;
bool operator!=(const id& a, const id& b) noexcept;
bool operator<(const id& a, const id& b) noexcept;
bool operator<=(const id& a, const id& b) noexcept;
bool operator>(const id& a, const id& b) noexcept;
bool operator>=(const id& a, const id& b) noexcept;

// Sum and difference modulo 2^256.
id operator+(const id& a, const id& b) noexcept;
id operator-(const id& a, const id& b) noexcept;

// `value` shifted by `bits` (0 to 255); the bits shifted out are dropped.
id shifted_left(const id& value, unsigned bits) noexcept;
id shifted_right(const id& value, unsigned bits) noexcept;

std::ostream& operator<<(std::ostream& os, const id& value);

}  // namespace kel
