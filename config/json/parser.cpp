/*
 * Turns JSON text into a value in one forward pass. The first character of an entry picks its
 * reader; objects and arrays share one loop over their items and recurse for each member or
 * element, while all readers advance the same cursor. A failure anywhere unwinds through the false
 * returns, and the caller learns only that the text was invalid, not where. Beyond strict JSON, it
 * takes a leading plus sign, numbers such as ".5", and the nan and inf words that the generator
 * writes.
 */
#include "config/json/parser.hpp"

#include "core/hex.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kel::www::json {
namespace {

// Wider than JSON's four blanks: vertical tab, form feed and the byte 0xa0 count too. The
// parameter is unsigned because 0xa0 in a signed char would be negative and match nothing.
bool is_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller passes no surrogates and nothing past U+10FFFF. Each trailing byte holds six bits:
// U+20AC takes the three-byte form and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xe0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}

// Recursive descent over the text; every reader either consumes what it
// recognises and returns true, or returns false and the whole parse fails.
class reader {
public:
    // Keeps pointers into the text, not a copy, so the text must outlive the reader.
    explicit reader(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}

    bool read_document(value& out) {
        skip_space();
        if (!read_entry(out, 0)) return false;
        skip_space();
        return next_ == end_;
    }

private:
    void skip_space() {
        while (next_ != end_ && is_space(static_cast<unsigned char>(*next_))) ++next_;
    }

    bool at(char c) const { return next_ != end_ && *next_ == c; }

    bool take(char c) {
        if (!at(c)) return false;
        ++next_;
        return true;
    }

    bool take_word(const char* word) {
        // The length is compared first so that memcmp stays inside the text. What follows the word
        // is not looked at here: "truex" fails later, when the caller finds no separator or end.
        const std::size_t length = std::strlen(word);
        if (static_cast<std::size_t>(end_ - next_) < length || std::memcmp(next_, word, length) != 0) {
            return false;
        }
        next_ += length;
        return true;
    }

    // Case-insensitive form of take_word for the nan and inf words.
    bool take_word_any_case(const char* word) {
        const std::size_t length = std::strlen(word);
        if (static_cast<std::size_t>(end_ - next_) < length) return false;
        for (std::size_t i = 0; i < length; ++i) {
            // Setting bit 0x20 turns 'N' (0x4e) into 'n' (0x6e), so `word` must be in lower case.
            // The cursor moves only on a full match, which lets read_special() try one word after
            // another.
            if ((next_[i] | 0x20) != word[i]) return false;
        }
        next_ += length;
        return true;
    }

    bool read_entry(value& out, int depth) {
        skip_space();
        if (next_ == end_) return false;
        switch (*next_) {
        case '{': return read_structure(out, depth + 1);
        case '[': return read_collection(out, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(text)) return false;
            out = value(std::move(text));
            return true;
        }
        case 't':
            if (!take_word("true")) return false;
            out = value(true);
            return true;
        case 'f':
            if (!take_word("false")) return false;
            out = value(false);
            return true;
        // Anything unrecognised lands here as well and is turned down by read_number().
        default: return read_number(out);
        }
    }

    // After the opening bracket: nothing, or items separated by ",", then
    // `close`.
    template <typename ReadItem>
    bool read_items(char close, ReadItem read_item) {
        ++next_;  // the opening bracket
        skip_space();
        // The only place where the closing bracket may come without an item before it. After a
        // comma an item must follow, so "[1,]" fails.
        if (take(close)) return true;
        do {
            if (!read_item()) return false;
            skip_space();
        } while (take(','));
        return take(close);
    }

    bool read_structure(value& out, int depth) {
        // Checked before anything is read, which bounds the recursion. The generator counts depth
        // the same way, so nesting accepted here can also be written.
        if (depth > max_nesting_depth) return false;
        structure members;
        const bool read = read_items('}', [&] {
            skip_space();
            std::string key;
            if (!read_string(key)) return false;
            skip_space();
            if (!take(':')) return false;
            value member;
            if (!read_entry(member, depth)) return false;
            // The hint makes members that arrive in key order cheap; a
            // repeated key keeps its first value.
            members.emplace_hint(members.end(), std::move(key), std::move(member));
            return true;
        });
        if (!read) return false;
        out = value(std::move(members));
        return true;
    }

    bool read_collection(value& out, int depth) {
        if (depth > max_nesting_depth) return false;
        collection elements;
        const bool read = read_items(']', [&] {
            // The element is filled in place. Nested arrays collect into their own local, so
            // nothing is added to this one while the reference is in use.
            elements.emplace_back();
            return read_entry(elements.back(), depth);
        });
        if (!read) return false;
        out = value(std::move(elements));
        return true;
    }

    // Appends to `out`, so callers pass an empty string. Bytes other than quotes and backslashes
    // are copied as they are, with no check of their encoding.
    bool read_string(std::string& out) {
        if (!take('"')) return false;
        while (next_ != end_) {
            const char c = *next_++;
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
            } else if (!read_escape(out)) {
                return false;
            }
        }
        return false;  // unterminated
    }

    bool read_escape(std::string& out) {
        if (next_ == end_) return false;
        const char c = *next_++;
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': return read_unicode_escape(out);
        default: return false;
        }
    }

    bool read_hex4(std::uint32_t& unit) {
        if (end_ - next_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(*next_++);
            if (digit < 0) return false;
            unit = unit << 4 | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // After "\u": one code unit, or a surrogate pair written as two escapes.
    // A lone surrogate cannot be written as UTF-8 and is refused.
    bool read_unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xdc00 && unit <= 0xdfff) return false;
        if (unit >= 0xd800 && unit <= 0xdbff) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !read_hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 =
            // U+1F600.
            unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, unit);
        return true;
    }

    bool read_number(value& out) {
        bool negative = false;
        // The sign is kept apart from the digits, because std::from_chars takes no plus sign and
        // read_integer() works on the magnitude. A lone sign at the end of the text passes the
        // next test and fails for want of digits.
        if (at('+') || at('-')) negative = *next_++ == '-';
        if (next_ != end_ && !is_digit(*next_) && *next_ != '.') return read_special(out, negative);

        const char* const digits = next_;
        while (next_ != end_ && is_digit(*next_)) ++next_;
        const char* const digits_end = next_;
        bool fraction_digits = false;
        if (take('.')) {
            while (next_ != end_ && is_digit(*next_)) {
                ++next_;
                fraction_digits = true;
            }
        }
        if (digits == digits_end && !fraction_digits) return false;
        bool exponent = false;
        if (at('e') || at('E')) {
            ++next_;
            if (at('+') || at('-')) ++next_;
            if (next_ == end_ || !is_digit(*next_)) return false;
            while (next_ != end_ && is_digit(*next_)) ++next_;
            exponent = true;
        }
        // A point or an exponent has moved the cursor past the digits, so "1.0" stays a double and
        // keeps its type over a round trip.
        if (digits_end == next_ && !exponent) return read_integer(digits, digits_end, negative, out);
        return read_real(digits, next_, negative, out);
    }

    // Whole numbers within the signed 64-bit range are integers; the rest
    // are read as doubles.
    static bool read_integer(const char* first, const char* last, bool negative, value& out) {
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        std::uint64_t magnitude = 0;
        for (const char* p = first; p != last; ++p) {
            const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
            // Tested before multiplying, so the magnitude never exceeds 2^63. After
            // 922337203685477580 a digit 8 still fits and gives exactly 2^63, but with a 9 the
            // bound drops to 922337203685477579 and the number is read as a double.
            if (magnitude > (limit - digit) / 10) return read_real(first, last, negative, out);
            magnitude = magnitude * 10 + digit;
        }
        if (!negative && magnitude == limit) return read_real(first, last, negative, out);
        // Negated while unsigned, where wrapping is defined: 2^63 has no positive signed form, yet
        // this yields the smallest integer.
        out = value(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
        return true;
    }

    static bool read_real(const char* first, const char* last, bool negative, value& out) {
        double number = 0;
        const auto [end, error] = std::from_chars(first, last, number);
        // A number too large for a double, such as 1e400, is reported as an error and fails the
        // whole parse instead of becoming infinity.
        if (error != std::errc() || end != last) return false;
        out = value(negative ? -number : number);
        return true;
    }

    // "nan" (with an optional parenthesised tail), "inf" and "infinity".
    bool read_special(value& out, bool negative) {
        double number = 0;
        if (take_word_any_case("nan")) {
            if (take('(')) {
                while (next_ != end_ && *next_ != ')') ++next_;
                if (!take(')')) return false;
            }
            number = std::numeric_limits<double>::quiet_NaN();
        } else if (take_word_any_case("infinity") || take_word_any_case("inf")) {
            // The longer word is tried first; "inf" would match the start of "infinity" and leave
            // "inity" behind.
            number = std::numeric_limits<double>::infinity();
        } else {
            return false;
        }
        out = value(negative ? -number : number);
        return true;
    }

    // Never passes end_; each read through it follows a check that characters remain.
    const char* next_;
    const char* const end_;
};

}  // namespace

// The result is built aside, so `target` keeps its old value when the text is refused. The
// returned code tests true on failure.
boost::system::error_code parse(std::string_view text, value& target) {
    value result;
    if (!reader(text).read_document(result)) {
        return make_error_code(boost::system::errc::invalid_argument);
    }
    target = std::move(result);
    return {};
}

}  // namespace kel::www::json
