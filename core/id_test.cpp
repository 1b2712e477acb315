/*
 * Checks the 256-bit identifier's order, text forms, parser, arithmetic, shifts and hashing
 * against literal values. Brace lists give the words least significant first, so id{1, 0xff, 0,
 * 0x1a} is the text 1a-0-ff-1. The accepting and refusing parser tests start from an identifier of
 * four nines, which shows whether a call wrote its output. The arithmetic and shift tests include
 * operands whose bits must cross a word boundary.
 */
#include "core/id.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <sstream>
#include <string>

namespace kel {
namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

TEST(id, orders_as_one_256_bit_number) {
    const id one_high{0, 0, 0, 1};
    // This is 2^192 - 1, the direct predecessor of one_high: three full low words must still
    // compare below a single 1 in w3.
    const id below{all_ones, all_ones, all_ones, 0};
    EXPECT_LT(below, one_high);
    EXPECT_FALSE(one_high < below);
    EXPECT_LE(below, below);
    EXPECT_FALSE(below < below);
    EXPECT_LT((id{5, 0, 0, 0}), (id{0, 1, 0, 0}));
    EXPECT_EQ(id{}, (id{0, 0, 0, 0}));
    EXPECT_NE((id{1, 0, 0, 0}), id{});
}

TEST(id, text_form) {
    EXPECT_EQ((id{1, 0xff, 0, 0x1a}).to_string(), "1a-0-ff-1");
    EXPECT_EQ(id{}.to_string(), "0-0-0-0");
    const id largest{all_ones, all_ones, all_ones, all_ones};
    EXPECT_EQ(largest.to_string().size(), 67u);

    std::ostringstream stream;
    stream << std::hex << id{1, 0xff, 0, 0x1a};
    EXPECT_EQ(stream.str(), "1a-0-ff-1");
    EXPECT_EQ((boost::format("node %x") % id{1, 0xff, 0, 0x1a}).str(), "node 1a-0-ff-1");
}

TEST(id, parse_accepts_the_text_form_and_its_variants) {
    const id expected{1, 0xff, 0, 0x1a};
    struct parse_case {
        const char* text;
        id value;
    };
    // In the last two rows, a 17-digit number passes because its value is only 1, and a fifth
    // number needs 65 bits, so its read fails and the list ends at four.
    const parse_case cases[] = {
        {"1a-0-ff-1", expected},
        {"1A-0-FF-1", expected},
        {"0001a-0-0ff-1", expected},
        {"1a-0-ff-1-", expected},
        {"1a-0-ff-1 and more", expected},
        {"ffffffffffffffff-0-0-0", id{0, 0, 0, all_ones}},
        {"00000000000000001-2-3-4", id{4, 3, 2, 1}},
        {"1-2-3-4-10000000000000000", id{4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        id parsed{9, 9, 9, 9};
        EXPECT_FALSE(id::parse(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.value) << c.text;
    }
}

TEST(id, parse_refusals_leave_the_identifier_alone) {
    // The count ends at 0 for the empty text, the leading space or dash, the g and the 65-bit
    // first number, at 1 for the double dash, at 3 for the short text and at 5 for the long one.
    for (const char* text : {"", " 1-2-3-4", "1-2-3", "1-2-3-4-5", "1--2-3-4", "10000000000000000-0-0-0", "-1-2-3-4",
                             "g-1-2-3"}) {
        id parsed{9, 9, 9, 9};
        EXPECT_EQ(id::parse(text, parsed), make_error_code(serialization_error::unexpected_byte)) << '"' << text << '"';
        EXPECT_EQ(parsed, (id{9, 9, 9, 9})) << text;
    }
}

TEST(id, text_round_trips) {
    const id values[] = {id{}, id{1, 2, 3, 4}, id{all_ones, 0, all_ones, 0}, id{0x0123456789abcdef, 1, 0, all_ones}};
    for (const id& value : values) {
        id parsed;
        ASSERT_FALSE(id::parse(value.to_string(), parsed));
        EXPECT_EQ(parsed, value) << value.to_string();
    }
}

TEST(id, ring_arithmetic_wraps_modulo_2_256) {
    const id largest{all_ones, all_ones, all_ones, all_ones};
    EXPECT_EQ(largest + (id{1, 0, 0, 0}), id{});
    EXPECT_EQ(id{} - (id{1, 0, 0, 0}), largest);
    EXPECT_EQ((id{all_ones, 0, 0, 0} + id{1, 0, 0, 0}), (id{0, 1, 0, 0}));
    EXPECT_EQ((id{0, 0, 1, 0} - id{1, 0, 0, 0}), (id{all_ones, all_ones, 0, 0}));
    EXPECT_EQ(id::power_of_two(0), (id{1, 0, 0, 0}));
    EXPECT_EQ(id::power_of_two(64), (id{0, 1, 0, 0}));
    EXPECT_EQ(id::power_of_two(255), (id{0, 0, 0, std::uint64_t{1} << 63}));
    // 2^255 + 5 plus 2^255 is 2^256 + 5; the carry leaves w3 and only 5 remains.
    const id top_bit_set{5, 0, 0, std::uint64_t{1} << 63};
    EXPECT_EQ(top_bit_set + id::power_of_two(255), (id{5, 0, 0, 0}));
}

TEST(id, shifts_carry_bits_across_words_and_drop_those_shifted_out) {
    // Both end bits of each word are set, so a shift by one moves a bit over each boundary. Left,
    // w0 becomes 2 and w1 becomes 2 | 1 = 3; right, w3 becomes 0x4000000000000000 as no higher
    // word feeds it.
    const id pattern{0x8000000000000001, 0x8000000000000001, 0x8000000000000001, 0x8000000000000001};
    struct row {
        unsigned bits;
        id left, right;
    };
    for (const row& r : {
             row{0, pattern, pattern},
             row{1, id{2, 3, 3, 3}, id{0xc000000000000000, 0xc000000000000000, 0xc000000000000000, 0x4000000000000000}},
             row{64, id{0, 0x8000000000000001, 0x8000000000000001, 0x8000000000000001},
                 id{0x8000000000000001, 0x8000000000000001, 0x8000000000000001, 0}},
             row{65, id{0, 2, 3, 3}, id{0xc000000000000000, 0xc000000000000000, 0x4000000000000000, 0}},
             row{255, id{0, 0, 0, std::uint64_t{1} << 63}, id{1, 0, 0, 0}},
         }) {
        SCOPED_TRACE(r.bits);
        EXPECT_EQ(shifted_left(pattern, r.bits), r.left);
        EXPECT_EQ(shifted_right(pattern, r.bits), r.right);
    }
}

TEST(id, from_bytes_is_keccak_256_in_little_endian_words) {
    // Keccak-256 of the empty input is c5d24601...5d85a470.
    EXPECT_EQ(id::from_bytes(nullptr, 0).to_string(), "70a4855d04d8fa7b-3b2782ca53b600e5-c003c7dcb27d7e92-3c23f7860146d2c5");
    // sizeof counts the terminating zero, so two bytes are hashed. The first word prints 14 digits
    // because its top byte is zero and the text is unpadded.
    const char alias[] = "a";
    EXPECT_EQ(id::from_bytes(alias, sizeof alias).to_string(),
              "43ca5311b8ba18-398289ab0c8baea3-499f744534386f8f-85138dce8111fea3");
}

}  // namespace
}  // namespace kel
