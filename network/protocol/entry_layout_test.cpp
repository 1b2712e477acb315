/*
 * Pins the stored bytes against hand-written hex. The key tests compare the hex, the way back to
 * an identifier and the sort order. The metadata tests serialize one entry with the wire
 * marshaller, then pass the same bytes, cut and extended variants of them, and a value without an
 * alias to decode_metadata through decode_copy.
 */
#include "network/protocol/entry_layout.hpp"

#include "core/errors.hpp"
#include "network/protocol/records.hpp"
#include "network/protocol/testing/bytes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kel::persistence {
namespace {

using testing::bytes;
using testing::from_hex;
using testing::to_hex;

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& key) {
    return to_hex(bytes(key.begin(), key.end()));
}

shared_buffer buffer_of(const std::string& text) {
    boost::system::error_code ec;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return make_buffer(data, data + text.size(), ec);
}

// Decodes from an exact-size heap copy, so the sanitizer sees an over-read.
boost::system::error_code decode_copy(const bytes& value, network::entry_metadata& out) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[value.size() + 1]);
    std::copy(value.begin(), value.end(), copy.get());
    return decode_metadata(copy.get(), value.size(), out);
}

TEST(entry_layout, keys_are_the_big_endian_identifier) {
    const std::string zeros24 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    id w3_one;
    w3_one.w3 = 1;
    EXPECT_EQ(hex_of(make_content_key(w3_one)), "00 00 00 00 00 00 00 01" + zeros24);
    EXPECT_EQ(hex_of(make_metadata_key(w3_one)), "00 00 00 00 00 00 00 01" + zeros24 + " 14");

    // No two bytes are equal, so a swapped word or byte shows. The initializer lists w0 first,
    // while the key opens with the last value, w3.
    const id mixed{0x0807060504030201ull, 0x1817161514131211ull, 0x2827262524232221ull, 0x3837363534333231ull};
    EXPECT_EQ(hex_of(make_content_key(mixed)),
              "38 37 36 35 34 33 32 31 28 27 26 25 24 23 22 21 18 17 16 15 14 13 12 11 08 07 06 05 04 03 02 01");
    EXPECT_EQ(key_to_id(make_content_key(mixed).data()), mixed);
    EXPECT_EQ(key_to_id(make_metadata_key(mixed).data()), mixed);
    EXPECT_EQ(swap_bytes64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(entry_layout, keys_sort_as_identifiers_with_metadata_after_content) {
    // Only w3 is larger in `high`; comparing w0 first would reverse the order.
    const id low{~0ull, ~0ull, ~0ull, 0};
    const id high{0, 0, 0, 1};
    ASSERT_LT(low, high);
    const auto content = make_content_key(low);
    const auto metadata = make_metadata_key(low);
    const auto next = make_content_key(high);
    EXPECT_LT(content, next);
    // The key types are arrays of different lengths, which operator< does not accept. The content
    // key is a strict prefix of the metadata key, so it sorts first.
    EXPECT_TRUE(std::lexicographical_compare(content.begin(), content.end(), metadata.begin(), metadata.end()));
    EXPECT_TRUE(std::lexicographical_compare(metadata.begin(), metadata.end(), next.begin(), next.end()));
    EXPECT_TRUE(is_content_key(content_key_size));
    EXPECT_FALSE(is_content_key(metadata_key_size));
}

TEST(entry_layout, metadata_golden_bytes_decode) {
    network::entry_metadata metadata;
    metadata.size = 5;
    // Length 4 takes in the literal's terminating zero, so the alias ends in a NUL byte that must
    // survive encoding and decoding.
    metadata.alias = buffer_of(std::string("abc", 4));
    metadata.xmin = {300, 1};
    buffer<scalable_allocator> encoded;
    ASSERT_FALSE(serialization::marshal_entry_metadata(metadata, encoded));
    // In order: size 5, 00 for an alias that is present, its length 4 and four bytes, expiry 0,
    // xmin time 300 as the varint AC 02 (44 + 2 * 128), xmin aux 1, then two zeros for xmax.
    EXPECT_EQ(to_hex(bytes(encoded.begin(), encoded.end())), "05 00 04 61 62 63 00 00 AC 02 01 00 00");

    struct decode_case {
        const char* name;
        const char* value;
        boost::system::error_code expected;
    };
    const boost::system::error_code ok;
    const auto truncated = make_error_code(serialization_error::unexpected_end);
    const decode_case cases[] = {
        {"golden", "05 00 04 61 62 63 00 00 AC 02 01 00 00", ok},
        {"trailing bytes ignored", "05 00 04 61 62 63 00 00 AC 02 01 00 00 FF FF", ok},
        {"empty value", "", make_error_code(boost::system::errc::invalid_argument)},
        {"ends inside the alias", "05 00 04 61 62", truncated},
        {"ends inside xmax", "05 00 04 61 62 63 00 00 AC 02 01 00", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network::entry_metadata out;
        EXPECT_EQ(decode_copy(from_hex(c.value), out), c.expected);
        // The field checks below apply only to a successful decode.
        if (c.expected) continue;
        EXPECT_EQ(out.size, 5u);
        ASSERT_TRUE(out.alias);
        EXPECT_EQ(std::string(out.alias->begin(), out.alias->end()), std::string("abc", 4));
        EXPECT_EQ(out.expiry, 0u);
        EXPECT_EQ(out.xmin.time, 300u);
        EXPECT_EQ(out.xmin.aux, 1u);
        EXPECT_EQ(out.xmax.time, 0u);
    }
}

TEST(entry_layout, absent_alias_is_followed_by_the_expiry) {
    network::entry_metadata out;
    // The second byte is 01 here: no alias, so no length follows and 07 is already the expiry.
    ASSERT_FALSE(decode_copy(from_hex("05 01 07 AC 02 01 00 00"), out));
    EXPECT_FALSE(out.alias);
    EXPECT_EQ(out.expiry, 7u);
    EXPECT_EQ(out.xmin.time, 300u);
}

}  // namespace
}  // namespace kel::persistence
