/*
 * Pins the exact text that generate() and format_double() produce and checks that parse() reads it
 * back. Several tests walk a table of inputs and expected texts, labelling a failure with its row
 * so that the loop can go on. Rendering that must succeed goes through one helper that also checks
 * the error, while the tests on refusal call generate() themselves. The round-trip checks use the
 * parser as the inverse of the generator, so a change in either can fail them.
 */
#include "config/json/generator.hpp"
#include "config/json/parser.hpp"
#include "config/json/testing/objects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kel::www::json {
namespace {

std::string generated(const value& v) {
    boost::system::error_code error;
    std::string text = generate(v, error);
    EXPECT_FALSE(error);
    return text;
}

using kel::testing::object_of;

collection integers(int count) {
    collection elements;
    for (int i = 1; i <= count; ++i) elements.emplace_back(i);
    return elements;
}

// Members are given out of order and expected sorted by key. The object under "limits" opens with
// its own line break, so a space is left at the end of that key's line.
TEST(json_generator, renders_the_reference_document) {
    const value document = object_of({
        {"name", "alpha"},
        {"count", 3},
        {"ratio", 0.5},
        {"enabled", true},
        {"limits", object_of({{"max", 10}})},
        {"peers", collection{"a", "b"}},
    });
    EXPECT_EQ(generated(document),
              "\n"
              "{\n"
              "    \"count\": 3,\n"
              "    \"enabled\": true,\n"
              "    \"limits\": \n"
              "    {\n"
              "        \"max\": 10\n"
              "    },\n"
              "    \"name\": \"alpha\",\n"
              "    \"peers\": [ \"a\", \"b\"\n"
              " ],\n"
              "    \"ratio\": 0.5\n"
              "}");
}

// An array of n elements counts 2n - 1 items, an odd number, so a non-empty one never ends on a
// tenth item and gets a break before its bracket. With six elements the fifth separator is the
// tenth item, hence the break before the 6. Each array keeps its own count, so breaks in a nested
// one leave the outer line alone.
TEST(json_generator, layouts) {
    const struct {
        const char* name;
        value input;
        std::string expected;
    } cases[] = {
        {"empty object", structure(), "\n{\n\n}"},
        {"empty array member", object_of({{"a", collection()}}), "\n{\n    \"a\": [  ]\n}"},
        {"five elements", integers(5), "[ 1, 2, 3, 4, 5\n ]"},
        {"six elements", integers(6), "[ 1, 2, 3, 4, 5, \n6\n ]"},
        {"seven elements", integers(7), "[ 1, 2, 3, 4, 5, \n6, 7\n ]"},
        {"ten elements", integers(10), "[ 1, 2, 3, 4, 5, \n6, 7, 8, 9, 10\n ]"},
        {"nested array is one item",
         collection{integers(6), 2, 3, 4, 5, 6},
         "[ [ 1, 2, 3, 4, 5, \n6\n ], 2, 3, 4, 5, \n6\n ]"},
        {"object in array at the array's level", collection{object_of({{"a", 1}})},
         "[ \n{\n    \"a\": 1\n}\n ]"},
        {"nested object indentation", object_of({{"a", object_of({{"b", object_of({})}})}}),
         "\n{\n    \"a\": \n    {\n        \"b\": \n        {\n\n        }\n    }\n}"},
        {"smallest integer", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"zero", 0, "0"},
        {"false", false, "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(generated(c.input), c.expected) << c.name;
}

// 0.9999 has 999.9 thousandths, which round to 1000 and carry into "1.0". 99999.9999 carries the
// same way, but its notation was chosen before the rounding, so it stays fixed. The largest double
// has its mantissa cut to 1.797, because 1.798e308 would be out of range. Negative zero loses its
// sign, while a negative NaN keeps it.
TEST(json_generator, formats_doubles) {
    const struct {
        double input;
        const char* expected;
    } cases[] = {
        {0.5, "0.5"},         {1.0, "1.0"},          {2.25, "2.25"},
        {1.23456, "1.235"},   {-2.5, "-2.5"},        {0.0, "0.0"},
        {-0.0, "0.0"},        {100000.0, "1.0e05"},  {123456.0, "1.235e05"},
        {0.0005, "5.0e-04"},  {0.001, "0.001"},      {99999.9999, "100000.0"},
        {1.05, "1.05"},       {0.9999, "1.0"},       {1e300, "1.0e300"},
        {-1e-300, "-1.0e-300"},
        {std::numeric_limits<double>::denorm_min(), "4.941e-324"},
        {-std::numeric_limits<double>::denorm_min(), "-4.941e-324"},
        {1e-320, "1.0e-320"},
        {std::numeric_limits<double>::min(), "2.225e-308"},
        {std::numeric_limits<double>::max(), "1.797e308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.input), c.expected) << c.input;
}

// Every finite double prints as a number that reads back to itself within
// the printed precision (three fraction digits, of the mantissa below 0.001
// and from 100000 on), from the smallest subnormal to the largest value.
TEST(json_generator, finite_doubles_parse_back_within_precision) {
    std::vector<double> inputs = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(), -0.0};
    // The ends of the range leave what a double can hold: 10^-324 underflows to zero and 9.999
    // times 10^308 overflows to infinity. The loop below skips both.
    for (int exponent = -324; exponent <= 308; ++exponent) {
        for (double digit : {1.0, 1.5, 9.999}) inputs.push_back(digit * std::pow(10.0, exponent));
    }
    for (double input : inputs) {
        if (!std::isfinite(input) || (input == 0 && !std::signbit(input))) continue;  // over- and underflowed
        const double magnitude = std::fabs(input);
        const std::string text = format_double(input);
        value read;
        ASSERT_FALSE(parse(text, read)) << text;
        ASSERT_EQ(read.index(), value::real) << text;
        const double back = read.get<double>();
        // Subnormals keep fewer significant bits than the printed digits.
        const bool fixed = magnitude >= 0.001 && magnitude < 100000;
        // Fixed notation is off by at most half a thousandth. A scientific mantissa is at least 1,
        // so the same rounding error is at most 5e-4 of the magnitude; the largest double, cut and
        // not rounded, loses about 3.9e-4 of it. The floor of two subnormal steps keeps the
        // tolerance from vanishing near zero.
        const double tolerance =
            fixed ? 5e-4 : std::max(magnitude * 5e-4, std::numeric_limits<double>::denorm_min() * 2);
        EXPECT_NEAR(back, input, tolerance) << text;
    }
}

// The row with a NUL byte passes its length, since a string built from the bare literal would end
// at the NUL.
TEST(json_generator, escapes_strings) {
    const struct {
        std::string input;
        const char* expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\data", R"("C:\\data")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("a\0b\x1f", 4), R"("a\u0000b\u001f")"},
        {"</script>", R"("\u003c/script\u003e")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
    };
    for (const auto& c : cases) EXPECT_EQ(generated(value(c.input)), c.expected) << c.input;
}

// Ill-formed UTF-8 in strings and keys: each maximal ill-formed subpart
// becomes one U+FFFD, so that strict parsers accept every document; when
// asked to refuse, no text comes out at all.
TEST(json_generator, replaces_or_refuses_ill_formed_utf8) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    // The first row is well-formed and must pass unchanged. In the last, F0 9F 98 starts a
    // four-byte sequence that C3 breaks off, so three bytes give one replacement and C3 A9 is read
    // afresh. E0 80 AF already fails at its second byte, so there each byte is replaced alone.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"a\xff" "b", "a" + r + "b"},
        {"\x80\xbf", r + r},                       // stray continuation bytes
        {"\xc0\xaf \xc1\xbf", r + r + " " + r + r},   // overlong two-byte forms
        {"\xe0\x80\xaf", r + r + r},              // overlong three-byte form
        {"\xed\xa0\x80", r + r + r},              // surrogate U+D800
        {"\xf4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
        {"\xf5\xf8\xfe", r + r + r},
        {"\xe2\x82", r},                          // truncated at the end
        {"\xe2\x82x", r + "x"},                   // truncated before ASCII
        {"\xf0\x9f\x98\xc3\xa9", r + "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const std::string expected = "\"" + c.expected + "\"";
        EXPECT_EQ(generated(value(c.input)), expected) << c.input;
        const std::string as_key = generated(object_of({{c.input, 1}}));
        EXPECT_NE(as_key.find(expected + ": 1"), std::string::npos) << as_key;
        value back;
        EXPECT_FALSE(parse(generated(value(c.input)), back)) << c.input;

        boost::system::error_code error;
        const std::string strict = generate(collection{c.input}, error, invalid_utf8::refuse);
        // A row whose expected text equals its input is well-formed, and the refusing policy must
        // render it as usual.
        if (c.expected == c.input) {
            EXPECT_FALSE(error) << c.input;
            EXPECT_EQ(strict, "[ " + expected + "\n ]");
        } else {
            EXPECT_EQ(error, boost::system::errc::illegal_byte_sequence) << c.input;
            EXPECT_TRUE(strict.empty());
        }
    }
}

TEST(json_generator, refuses_too_deep_documents) {
    const auto nested = [](int depth) {
        // One array to start with and depth - 1 wrapped around it. The writer counts the outermost
        // array as depth 1, so max_nesting_depth is the last depth that passes.
        value v = collection();
        for (int i = 1; i < depth; ++i) v = collection{v};
        return v;
    };
    boost::system::error_code error;
    EXPECT_FALSE(generate(nested(max_nesting_depth), error).empty());
    EXPECT_FALSE(error);
    EXPECT_TRUE(generate(nested(max_nesting_depth + 1), error).empty());
    EXPECT_EQ(error, boost::system::errc::invalid_argument);
}

// Every document without doubles survives generate and parse unchanged,
// whatever characters its strings and keys hold.
TEST(json_generator, round_trips_through_the_parser) {
    std::string all_bytes;
    for (int c = 0; c < 128; ++c) all_bytes += static_cast<char>(c);
    // The first and last code points of the two-, three- and four-byte forms, from U+0080 to
    // U+10FFFF. A replaced sequence would break the comparison, so they have to be well-formed.
    all_bytes += "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    const value document = object_of({
        {all_bytes, collection{all_bytes, "", "\xe2\x80\xa8"}},
        {"list", integers(23)},
        {"nested", object_of({{"deeper", object_of({{"x", false}})}, {"empty", collection()}})},
        {"limits", collection{std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()}},
        {"objects", collection{object_of({{"a", 1}}), structure(), collection{collection()}}},
    });
    value back;
    ASSERT_FALSE(parse(generated(document), back));
    EXPECT_EQ(back, document);
    EXPECT_EQ(generated(back), generated(document));
}

}  // namespace
}  // namespace kel::www::json
