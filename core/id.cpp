/*
 * Implements 256-bit unsigned arithmetic, ordering, hashing and text conversion on four 64-bit
 * words. Addition, subtraction and shifts unpack an id with words_of, work upwards from the least
 * significant word, and pack the result with from_words. The parser builds on read_hex_word, which
 * moves its position only when a number was read. No function keeps state between calls.
 */
#include "core/id.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "keccak/hash.hpp"

#include <boost/endian/conversion.hpp>

#include <array>
#include <cstdio>
#include <ostream>
#include <tuple>

namespace kel {
namespace {

constexpr unsigned word_bits = 64;
constexpr std::size_t word_count = 4;

// The words least significant first, for carries and borrows.
std::array<std::uint64_t, word_count> words_of(const id& value) noexcept {
    return {value.w0, value.w1, value.w2, value.w3};
}

id from_words(const std::array<std::uint64_t, word_count>& words) noexcept {
    return id{words[0], words[1], words[2], words[3]};
}

// Reads one hexadecimal number of at most 64 bits at `pos`; advances `pos`
// past it on success, leaves it alone otherwise.
bool read_hex_word(const std::string& text, std::size_t& pos, std::uint64_t& word) noexcept {
    std::size_t at = pos;
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = hex_digit_value(text[at]);
        if (digit < 0) {
            break;
        }
        // The top four bits must be clear before another digit is shifted in. Leading zeros never
        // set them, so 00000000000000001 parses, while a 1 followed by 16 zeros is refused at its
        // last digit.
        if (value >> (word_bits - 4) != 0) {
            return false;  // one more digit would not fit in 64 bits
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    if (at == pos) {
        return false;
    }
    pos = at;
    word = value;
    return true;
}

}  // namespace

id id::from_bytes(const void* data, std::uint64_t size) noexcept {
    std::uint8_t digest[32];
    keccak::sponge s;
    keccak::init(s, 256);
    keccak::update(s, static_cast<const std::uint8_t*>(data), size * 8);
    keccak::final(s, digest);
    // The explicit little-endian load gives the same id on any host: a digest starting c5 d2 46 01
    // makes a w0 that ends in 0146d2c5.
    return id{boost::endian::load_little_u64(digest), boost::endian::load_little_u64(digest + 8),
              boost::endian::load_little_u64(digest + 16), boost::endian::load_little_u64(digest + 24)};
}

id id::power_of_two(unsigned exponent) noexcept {
    std::array<std::uint64_t, word_count> words{};
    // Exponent 65 gives word 1, bit 1. The one must be 64 bits wide because the shift reaches 63.
    words[(exponent / word_bits) % word_count] = std::uint64_t{1} << (exponent % word_bits);
    return from_words(words);
}

boost::system::error_code id::parse(const std::string& text, id& out) {
    // Up to five numbers are read so that a fifth one makes the parse fail;
    // a "-" not followed by a valid number ends the list and stays unread.
    std::uint64_t numbers[word_count + 1];
    std::size_t count = 0;
    std::size_t pos = 0;
    if (read_hex_word(text, pos, numbers[0])) {
        count = 1;
        // `count` may still be 4 here, which fills the last slot, numbers[4]; at 5 the loop stops
        // before writing past the array.
        while (count <= word_count && pos < text.size() && text[pos] == '-') {
            std::size_t next = pos + 1;
            if (!read_hex_word(text, next, numbers[count])) {
                break;
            }
            pos = next;
            ++count;
        }
    }
    if (count != word_count) {
        return make_error_code(serialization_error::unexpected_byte);
    }
    // The text is most significant first while the braces start at w0, hence the reversal. `out`
    // is written only after the count check.
    out = id{numbers[3], numbers[2], numbers[1], numbers[0]};
    return {};
}

std::string id::to_string() const {
    // Four words of at most 16 digits, three dashes and the terminator.
    char text[4 * 16 + 3 + 1];
    const int length = std::snprintf(text, sizeof text, "%llx-%llx-%llx-%llx", static_cast<unsigned long long>(w3),
                                     static_cast<unsigned long long>(w2), static_cast<unsigned long long>(w1),
                                     static_cast<unsigned long long>(w0));
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

bool operator==(const id& a, const id& b) noexcept {
    return a.w0 == b.w0 && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3;
}

bool operator!=(const id& a, const id& b) noexcept { return !(a == b); }

bool operator<(const id& a, const id& b) noexcept {
    return std::tie(a.w3, a.w2, a.w1, a.w0) < std::tie(b.w3, b.w2, b.w1, b.w0);
}

bool operator<=(const id& a, const id& b) noexcept { return !(b < a); }
bool operator>(const id& a, const id& b) noexcept { return b < a; }
bool operator>=(const id& a, const id& b) noexcept { return !(a < b); }

id operator+(const id& a, const id& b) noexcept {
    const auto x = words_of(a);
    const auto y = words_of(b);
    std::array<std::uint64_t, word_count> sum{};
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::uint64_t partial = x[i] + y[i];
        sum[i] = partial + carry;
        // A word can overflow in x + y or when the carry is added, but not in both, since a
        // wrapped sum is at most 2^64 - 2. With x = 2^64 - 1 and y = 1, partial is 0 and the carry
        // 1. Dropping the last carry gives the wrap modulo 2^256.
        carry = static_cast<std::uint64_t>(partial < x[i]) | static_cast<std::uint64_t>(sum[i] < partial);
    }
    return from_words(sum);
}

id operator-(const id& a, const id& b) noexcept {
    const auto x = words_of(a);
    const auto y = words_of(b);
    std::array<std::uint64_t, word_count> difference{};
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::uint64_t partial = x[i] - y[i];
        difference[i] = partial - borrow;
        // The second test holds only for partial 0 with a borrow pending: 2^128 - 1 borrows
        // through words 0 and 1, leaving both all ones and word 2 at 0.
        borrow = static_cast<std::uint64_t>(x[i] < y[i]) | static_cast<std::uint64_t>(partial < borrow);
    }
    return from_words(difference);
}

id shifted_left(const id& value, unsigned bits) noexcept {
    const auto words = words_of(value);
    const std::size_t by_words = bits / word_bits;
    const unsigned by_bits = bits % word_bits;
    std::array<std::uint64_t, word_count> shifted{};
    for (std::size_t i = by_words; i < word_count; ++i) {
        shifted[i] = words[i - by_words] << by_bits;
        // Shifting a 64-bit word by 64 is undefined, so whole-word shifts skip this step; the
        // lowest filled word has no source below it. For 65 bits, word 1 is word 0 << 1, and word
        // 2 also takes the top bit of word 0.
        if (by_bits != 0 && i > by_words) shifted[i] |= words[i - by_words - 1] >> (word_bits - by_bits);
    }
    return from_words(shifted);
}

id shifted_right(const id& value, unsigned bits) noexcept {
    const auto words = words_of(value);
    const std::size_t by_words = bits / word_bits;
    const unsigned by_bits = bits % word_bits;
    std::array<std::uint64_t, word_count> shifted{};
    for (std::size_t i = 0; i + by_words < word_count; ++i) {
        shifted[i] = words[i + by_words] >> by_bits;
        // The mirror case: the highest filled word has no upper neighbour, so zeros enter from the
        // top.
        if (by_bits != 0 && i + by_words + 1 < word_count) shifted[i] |= words[i + by_words + 1] << (word_bits - by_bits);
    }
    return from_words(shifted);
}

std::ostream& operator<<(std::ostream& os, const id& value) {
    return os << value.w3 << '-' << value.w2 << '-' << value.w1 << '-' << value.w0;
}

}  // namespace kel
