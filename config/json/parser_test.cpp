/*
 * Checks the parser from text to stored value. Accepted texts go through parsed() and are compared
 * with hand-built values, while refused texts go to parse directly, which must report
 * invalid_argument and leave its target as it was. Each of the two tables is run by a single loop,
 * so a further case needs only a new row. Nesting is tried on both sides of max_nesting_depth.
 */
#include "config/json/parser.hpp"
#include "config/json/testing/objects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::www::json {
namespace {

// The result starts as a string that no accepted case expects, so when parsing fails the caller's
// comparison fails too. A default value would be an empty object and could match by chance.
value parsed(std::string_view text) {
    value v("unset");
    // An error_code is true when it holds an error, so false means success. EXPECT is needed
    // because gtest's fatal ASSERT macros only work in functions returning void.
    EXPECT_FALSE(parse(text, v)) << "text: " << text;
    return v;
}

using kel::testing::object_of;

TEST(json_parser, accepts_valid_documents) {
    const struct {
        const char* name;
        std::string text;
        // Filled through the implicit constructors of value, so the C++ type of the literal
        // decides the expected kind: 7 is an integer, 1000.0 a double and "a" a string.
        value expected;
    } cases[] = {
        {"empty object", "{}", structure()},
        {"empty object with blanks", " \t{ \r\n } \n", structure()},
        {"empty array", "[ ]", collection()},
        {"top-level string", "\"a\"", "a"},
        {"top-level integer", "42", 42},
        {"booleans", "[true,false]", collection{true, false}},
        {"nested", R"({"a": [1, {"b": "c"}], "d": {}})",
         object_of({{"a", collection{1, object_of({{"b", "c"}})}}, {"d", structure()}})},
        {"duplicate key keeps the first", R"({"a": 1, "a": 2})", object_of({{"a", 1}})},
        {"empty key", R"({"": 1})", object_of({{"", 1}})},
        {"no-break space is whitespace", "\xa0{}\xa0", structure()},
        {"vertical tab and form feed are whitespace", "\v\f[]", collection()},
        {"leading zeros", "007", 7},
        {"plus sign", "+5", 5},
        {"minus zero", "-0", 0},
        {"largest integer", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"smallest integer", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"one past the largest integer is a double", "9223372036854775808", 9223372036854775808.0},
        {"one past the smallest integer is a double", "-9223372036854775809", -9223372036854775809.0},
        {"largest unsigned is a double", "18446744073709551615", 18446744073709551615.0},
        {"fraction", "2.5", 2.5},
        {"leading point", ".5", 0.5},
        {"signed leading point", "-.5", -0.5},
        {"trailing point", "[1.]", collection{1.0}},
        {"exponent", "1e3", 1000.0},
        {"negative exponent", "25E-1", 2.5},
        {"fraction in an array", "[2.5, 1e2]", collection{2.5, 100.0}},
        {"minus infinity", "-inf", -std::numeric_limits<double>::infinity()},
        {"infinity in capitals", "INFINITY", std::numeric_limits<double>::infinity()},
        {"raw backslash escapes", R"("C:\\data")", "C:\\data"},
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"unicode escape", R"("\u00e9\u003c")", "\xc3\xa9<"},
        {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"escaped zero byte", R"("a\u0000b")", std::string("a\0b", 3)},
        {"raw control bytes and high bytes stay", "\"a\tb\nc\xa0\"", "a\tb\nc\xa0"},
        {"invalid UTF-8 is kept byte for byte", "\"\xff\xc3(\"", "\xff\xc3("},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure reported inside parsed(), which knows only the text.
        SCOPED_TRACE(c.name);
        // Variants of different kinds are never equal, so this checks the kind as well as the
        // content. That matters for -9223372036854775809: as a double it rounds to -2^63, the same
        // number as the smallest integer, and only the kind tells the two rows apart.
        EXPECT_EQ(parsed(c.text), c.expected);
    }
}

// A NaN is unequal to itself, so these texts cannot be rows of the table above; the kind and isnan
// are checked instead.
TEST(json_parser, nan_is_a_double) {
    for (const char* text : {"NaN", "nan(0x7)", "-nan"}) {
        const value v = parsed(text);
        // Fatal, because get<double> on another kind would throw boost::bad_get.
        ASSERT_EQ(v.index(), value::real) << text;
        EXPECT_TRUE(std::isnan(v.get<double>())) << text;
    }
}

TEST(json_parser, objects_iterate_in_key_order) {
    // The text names "b" first, yet iteration starts at "a": the order of the text is not kept.
    const value v = parsed(R"({"b": 1, "a": 2})");
    EXPECT_EQ(v.get<structure>().begin()->first, "a");
}

// Some rows begin with a complete document, such as "{}}" and "{} {}", and must fail on what
// follows it. "1e999" must fail rather than become infinity, although the word inf is accepted.
TEST(json_parser, refuses_malformed_text) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"whitespace only", " \n\t"},
        {"null", "null"},
        {"null member", R"({"a": null})"},
        {"unterminated string", R"({"a": "b)"},
        {"unterminated object", R"({"a": 1)"},
        {"unterminated array", "[1, 2"},
        {"missing colon", R"({"a" 1})"},
        {"missing comma", R"({"a": 1 "b": 2})"},
        {"trailing comma in object", R"({"a": 1,})"},
        {"trailing comma in array", "[1,]"},
        {"leading comma", "[,1]"},
        {"key without quotes", "{a: 1}"},
        {"integer key", "{1: 1}"},
        {"capital boolean", "True"},
        {"boolean followed by letters", "[truex]"},
        {"byte-order mark", "\xef\xbb\xbf{}"},
        {"trailing text", R"({"a": 1} x)"},
        {"trailing braces", "{}}"},
        {"two documents", "{} {}"},
        {"integer followed by a fraction and more", "2.5.1"},
        {"exponent without digits", "[1e]"},
        {"lone sign", "-"},
        {"unknown escape", R"("\q")"},
        {"short unicode escape", R"("\u12")"},
        {"bad hex digit", R"("\u12g4")"},
        {"lone high surrogate", R"("\ud83d")"},
        {"high surrogate with a non-surrogate", R"("\ud83d\u0041")"},
        {"lone low surrogate", R"("\ude00")"},
        {"backslash at the end", "\"\\"},
        {"number out of double range", "1e999"},
        {"unclosed nan tail", "nan(1"},
    };
    for (const auto& c : cases) {
        // A fresh target for each row, so a write made by one failing parse cannot show up under
        // the name of a later row.
        value target("kept");
        EXPECT_EQ(parse(c.text, target), boost::system::errc::invalid_argument) << c.name;
        EXPECT_EQ(target, value("kept")) << c.name;
    }
}

TEST(json_parser, bounds_nesting_depth) {
    // Builds balanced text: nested(2, '[', ']') is "[[]]", and the empty innermost array counts as
    // a level.
    const auto nested = [](int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    value v;
    EXPECT_FALSE(parse(nested(max_nesting_depth, '[', ']'), v));
    // Still balanced, so depth is the only reason to refuse it.
    EXPECT_TRUE(parse(nested(max_nesting_depth + 1, '[', ']'), v));
    // Far deeper than any stack would take, and unbalanced.
    EXPECT_TRUE(parse(std::string(1000000, '['), v));

    std::string objects;
    // The <= makes one object more than the limit, 513 for a limit of 512. The closing braces
    // below match that count, so again only the depth is at fault.
    for (int i = 0; i <= max_nesting_depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(max_nesting_depth + 1, '}');
    EXPECT_TRUE(parse(objects, v));
}

}  // namespace
}  // namespace kel::www::json
