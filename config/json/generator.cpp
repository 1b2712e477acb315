#include "config/json/generator.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kel::www::json {
namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when s[i]
// starts none; `ill_formed` is then the length of the maximal subpart that
// one replacement character stands for (Unicode's "U+FFFD substitution of
// maximal subparts"). Overlong forms, surrogates and code points past
// U+10FFFF are ill-formed.
std::size_t utf8_sequence_length(const std::string& s, std::size_t i, std::size_t& ill_formed) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    ill_formed = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) return 0;
        ill_formed = k + 1;
    }
    return length;
}

class writer {
public:
    explicit writer(invalid_utf8 policy) : policy_(policy) {}

    // Returns false when the document nests too deep.
    bool write_value(const value& v, int level, int depth) {
        switch (v.index()) {
        case value::object: return write_structure(v.get<structure>(), level, depth + 1);
        case value::array: return write_collection(v.get<collection>(), level, depth + 1);
        case value::text: write_text(v.get<std::string>()); return true;
        case value::real: text_ += format_double(v.get<double>()); return true;
        case value::boolean: text_ += v.get<bool>() ? "true" : "false"; return true;
        default: text_ += std::to_string(v.get<std::int64_t>()); return true;
        }
    }

    std::string& text() { return text_; }

    // True when a string was refused for ill-formed UTF-8.
    bool refused_text() const { return refused_text_; }

private:
    void indent(int level) { text_.append(4 * static_cast<std::size_t>(level), ' '); }

    bool write_structure(const structure& members, int level, int depth) {
        if (depth > max_nesting_depth) return false;
        text_ += '\n';
        indent(level);
        text_ += "{\n";
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) text_ += ",\n";
            first = false;
            indent(level + 1);
            write_text(key);
            text_ += ": ";
            if (!write_value(member, level + 1, depth)) return false;
        }
        text_ += '\n';
        indent(level);
        text_ += '}';
        return true;
    }

    // Every element and every ", " counts as one item; a line break follows
    // each tenth item, so a line holds five elements.
    bool write_collection(const collection& elements, int level, int depth) {
        if (depth > max_nesting_depth) return false;
        text_ += "[ ";
        std::size_t items = 0;
        const auto count_item = [&] {
            if (++items % 10 == 0) text_ += '\n';
        };
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i != 0) {
                text_ += ", ";
                count_item();
            }
            if (!write_value(elements[i], level, depth)) return false;
            count_item();
        }
        if (items % 10 != 0) text_ += '\n';
        text_ += " ]";
        return true;
    }

    void write_text(const std::string& s) {
        text_ += '"';
        for (std::size_t i = 0; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            switch (c) {
            case '"': text_ += "\\\""; break;
            case '\\': text_ += "\\\\"; break;
            case '\b': text_ += "\\b"; break;
            case '\f': text_ += "\\f"; break;
            case '\n': text_ += "\\n"; break;
            case '\r': text_ += "\\r"; break;
            case '\t': text_ += "\\t"; break;
            case '<': text_ += "\\u003c"; break;
            case '>': text_ += "\\u003e"; break;
            default:
                if (c < 0x20) {
                    append_unicode_escape(c);
                } else if (is_line_separator(s, i)) {
                    // U+2028 and U+2029 end a line inside a script.
                    append_unicode_escape(0x2000 + (static_cast<unsigned char>(s[i + 2]) - 0x80));
                    i += 2;
                } else {
                    i += write_sequence(s, i) - 1;
                }
            }
        }
        text_ += '"';
    }

    // Copies the UTF-8 sequence at s[i] or stands in for its ill-formed
    // subpart; returns the number of bytes taken.
    std::size_t write_sequence(const std::string& s, std::size_t i) {
        std::size_t ill_formed = 0;
        const std::size_t length = utf8_sequence_length(s, i, ill_formed);
        if (length != 0) {
            text_.append(s, i, length);
            return length;
        }
        if (policy_ == invalid_utf8::refuse) refused_text_ = true;
        text_ += "\xef\xbf\xbd";  // U+FFFD
        return ill_formed;
    }

    // U+2028 or U+2029 in UTF-8: E2 80 A8 or E2 80 A9.
    static bool is_line_separator(const std::string& s, std::size_t i) {
        return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9);
    }

    void append_unicode_escape(unsigned code_unit) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", code_unit);
        text_ += escape;
    }

    const invalid_utf8 policy_;
    bool refused_text_ = false;
    std::string text_;
};

// Integer part, ".", then the fraction rounded to three digits without its
// trailing zeros (at least one digit stays).
std::string format_fixed(double magnitude) {
    double integral = std::floor(magnitude);
    double thousandths = std::floor((magnitude - integral) * 1000 + 0.5);
    if (thousandths >= 1000) {
        integral += 1;
        thousandths -= 1000;
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(thousandths));
    std::string fraction(digits);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    char whole[32];
    std::snprintf(whole, sizeof whole, "%.0f", integral);
    return std::string(whole) + "." + fraction;
}

}  // namespace

std::string format_double(double number) {
    const std::string sign = std::signbit(number) && number != 0 ? "-" : "";
    if (std::isnan(number)) return sign + "nan";
    if (std::isinf(number)) return sign + "inf";
    const double magnitude = std::fabs(number);
    if (magnitude == 0 || (magnitude >= 0.001 && magnitude < 100000)) {
        return sign + format_fixed(magnitude);
    }
    int exponent = static_cast<int>(std::floor(std::log10(magnitude)));
    // Below about 1e-308 the power of ten itself would underflow (to zero
    // below 1e-323); both sides are scaled into the normal range first.
    constexpr int scale = 20;
    double mantissa = exponent < -300 ? magnitude * std::pow(10.0, scale) / std::pow(10.0, exponent + scale)
                                      : magnitude / std::pow(10.0, exponent);
    // log10 may land one off for values near a power of ten, and rounding to
    // three fraction digits can carry the mantissa to 10.
    if (mantissa < 1) {
        mantissa *= 10;
        --exponent;
    }
    if (mantissa + 0.0005 >= 10) {
        mantissa /= 10;
        ++exponent;
    }
    // Rounded up, the largest values would print past the largest double
    // and not read back; at the top decade the digits are cut instead.
    if (exponent == std::numeric_limits<double>::max_exponent10) mantissa = std::floor(mantissa * 1000) / 1000;
    char power[16];
    std::snprintf(power, sizeof power, "e%s%02d", exponent < 0 ? "-" : "", std::abs(exponent));
    return sign + format_fixed(mantissa) + power;
}

std::string generate(const value& document, boost::system::error_code& error, invalid_utf8 policy) {
    writer out(policy);
    if (!out.write_value(document, 0, 0)) {
        error = make_error_code(boost::system::errc::invalid_argument);
        return {};
    }
    if (out.refused_text()) {
        error = make_error_code(boost::system::errc::illegal_byte_sequence);
        return {};
    }
    error = {};
    return std::move(out.text());
}

}  // namespace kel::www::json
