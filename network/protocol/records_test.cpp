/*
 * Pins the encoding of whole records in two ways: against literal bytes, which catch a change of
 * format, and by round trips, which catch a reader and writer that disagree. Values are encoded
 * through the marshalled helper and read back through an input window, whose remaining count shows
 * whether the whole record was consumed. Other cases cut the input short and expect the truncation
 * error, or compare the size estimates with sums worked out by hand.
 */
#include "network/protocol/records.hpp"

#include "core/errors.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/testing/errors.hpp"
#include "network/protocol/testing/random_messages.hpp"
#include "network/protocol/wire/fields.hpp"

#include <gtest/gtest.h>

namespace kel::serialization {
namespace {

using testing::bytes;
using testing::from_hex;
using testing::to_hex;

using testing::truncated_error;

// Takes the text by its size, not up to a NUL, so NUL bytes inside or at the end become part of
// the buffer.
shared_buffer buffer_of(const std::string& text) {
    error_code ec;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return make_buffer(data, data + text.size(), ec);
}

template <typename T, typename Marshal>
bytes marshalled(const T& value, Marshal marshal) {
    buffer<scalable_allocator> destination;
    // An error code converts to true when it holds an error, so EXPECT_FALSE asks for success.
    EXPECT_FALSE(marshal(value, destination));
    return bytes(destination.begin(), destination.end());
}

TEST(records, entry_metadata_golden_bytes) {
    network::entry_metadata metadata;
    metadata.size = 5;
    // The length 4 takes in the literal's terminating NUL, so the alias is 61 62 63 00.
    metadata.alias = buffer_of(std::string("abc", 4));
    metadata.xmin = {300, 1};
    // In order: size 05, alias present 00, its length 04 and bytes, expiry 00, xmin, xmax. The
    // time 300 takes two bytes, low seven bits first: 300 = 2 * 128 + 44, so 0x2C with the
    // continuation bit gives AC, then 02.
    EXPECT_EQ(to_hex(marshalled(metadata, marshal_entry_metadata)), "05 00 04 61 62 63 00 00 AC 02 01 00 00");

    metadata.alias = buffer_of(std::string("xy", 3));
    EXPECT_EQ(to_hex(marshalled(metadata, marshal_entry_metadata)), "05 00 03 78 79 00 00 AC 02 01 00 00");
    metadata.alias.reset();
    // Without an alias the flag is 01 and no length follows it.
    EXPECT_EQ(to_hex(marshalled(metadata, marshal_entry_metadata)), "05 01 00 AC 02 01 00 00");

    // What a store hands to its writer is the same bytes.
    bytes stored;
    EXPECT_FALSE(store_entry_metadata(metadata, [&](const std::uint8_t* data, std::size_t size) {
        // The bytes are copied because the buffer behind `data` is gone once store_entry_metadata
        // returns.
        stored.assign(data, data + size);
        return error_code();
    }));
    EXPECT_EQ(to_hex(stored), "05 01 00 AC 02 01 00 00");

    // size, alias, expiry, xmin, xmax: every field distinct, so a swap shows.
    metadata.alias = buffer_of(std::string("abc", 4));
    // Needs 51 bits, hence eight bytes of seven bits each: 80 80 F9 C0 C1 C4 82 03.
    metadata.expiry = 1700000000000000;
    metadata.xmax = {0, 7};
    EXPECT_EQ(to_hex(marshalled(metadata, marshal_entry_metadata)),
              "05 00 04 61 62 63 00 80 80 F9 C0 C1 C4 82 03 AC 02 01 00 07");
}

TEST(records, entry_record_round_trip) {
    network::entry_record record;
    record.content = buffer_of("hello");
    record.metadata.size = 5;
    record.metadata.alias = buffer_of(std::string("k", 2));
    record.metadata.expiry = 1700000000000000;
    record.metadata.xmin = {1700000000000001, 7};
    record.metadata.xmax = {2, 3};
    const bytes encoded = marshalled(record, marshal_entry_record);
    // The content comes first: present 00, length 05, "hello". The last two bytes already belong
    // to the metadata, its size 05 and the flag of a present alias.
    EXPECT_EQ(to_hex(bytes(encoded.begin(), encoded.begin() + 9)), "00 05 68 65 6C 6C 6F 05 00");

    network::entry_record read;
    input_window in(encoded.data(), encoded.size());
    ASSERT_FALSE(unmarshal_entry_record(in, read));
    EXPECT_EQ(in.remaining, 0u);
    ASSERT_TRUE(read.content && read.metadata.alias);
    EXPECT_EQ(*read.content, *record.content);
    EXPECT_EQ(*read.metadata.alias, *record.metadata.alias);
    EXPECT_EQ(read.metadata.expiry, record.metadata.expiry);
    EXPECT_EQ(read.metadata.xmin.time, record.metadata.xmin.time);
    EXPECT_EQ(read.metadata.xmin.aux, 7u);
    EXPECT_EQ(read.metadata.xmax.aux, 3u);

    // Cuts the record at each possible length, from empty input to one byte short, so that no
    // field boundary passes for the end of a record.
    for (std::size_t n = 0; n < encoded.size(); ++n) {
        const bytes prefix(encoded.begin(), encoded.begin() + n);
        input_window cut(prefix.data(), prefix.size());
        EXPECT_EQ(unmarshal_entry_record(cut, read), truncated_error) << "cut at " << n;
    }
}

TEST(records, id_and_alias_lists) {
    EXPECT_EQ(to_hex(marshalled(std::vector<id>(), marshal_id_list)), "00");

    id one;
    one.w0 = 1;
    const bytes ids = marshalled(std::vector<id>{one, id()}, marshal_id_list);
    // One byte for the count, then 32 bytes for each of the two identifiers.
    EXPECT_EQ(ids.size(), 1u + 64);
    std::vector<id> read_ids;
    input_window in(ids.data(), ids.size());
    ASSERT_FALSE(unmarshal_id_list(in, read_ids));
    EXPECT_EQ(read_ids, (std::vector<id>{one, id()}));
    // A count of 2 with one identifier's bytes is refused before reading.
    in = input_window(ids.data(), ids.size() - 32);
    EXPECT_EQ(unmarshal_id_list(in, read_ids), truncated_error);

    // The explicit length keeps the NUL inside the second alias; the empty third one encodes as
    // the single length byte 00.
    const std::vector<std::string> aliases = {"a", std::string("b\0c", 3), ""};
    const bytes encoded = marshalled(aliases, marshal_alias_list);
    EXPECT_EQ(to_hex(encoded), "03 01 61 03 62 00 63 00");
    std::vector<std::string> read_aliases;
    in = input_window(encoded.data(), encoded.size());
    ASSERT_FALSE(unmarshal_alias_list(in, read_aliases));
    EXPECT_EQ(read_aliases, aliases);
}

// The pieces and scratch bytes reserved for each record: the sums of its
// fields' largest encodings.
TEST(records, size_estimates) {
    struct estimate_case {
        const char* name;
        marshal_size estimate;
        marshal_size expected;
    };
    // A 64-bit varint takes up to 10 bytes. The record's content adds 3 pieces and 11 bytes to the
    // metadata. A list adds one piece and 10 bytes for its count: 100 empty aliases make 2 * 100 +
    // 1 pieces and 100 * 10 + 10 bytes.
    const estimate_case cases[] = {
        {"entry metadata", field_size(network::entry_metadata()), {9, 61}},
        {"entry record", field_size(network::entry_record()), {12, 72}},
        {"3 identifiers", field_size(std::vector<id>(3)), {4, 3 * 32 + 10}},
        {"100 aliases", field_size(std::vector<std::string>(100)), {201, 1010}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.estimate.pieces, c.expected.pieces) << c.name;
        EXPECT_EQ(c.estimate.bytes, c.expected.bytes) << c.name;
    }
}

TEST(records, node_status_round_trip) {
    node_status status;
    // In member order, 98 bytes in all: a zero counter, an empty string and an empty list take one
    // byte each, while a 16-bit number takes two even when it is zero.
    EXPECT_EQ(marshalled(status, marshal_node_status).size(),
              9u + (1 + 2 + 2 + 1 + 1) + 1 + 1 + 2 + 4 + 4 + 9 * 7 + 7);

    testing::random_filler random(3);
    random.fill(status);
    const bytes encoded = marshalled(status, marshal_node_status);
    node_status read;
    input_window in(encoded.data(), encoded.size());
    ASSERT_FALSE(unmarshal_node_status(in, read));
    EXPECT_EQ(in.remaining, 0u);
    // Encoding the copy again compares all encoded fields at once. The two direct comparisons
    // below also cover a member that reader and writer both leave out, which equal encodings would
    // not show.
    EXPECT_EQ(marshalled(read, marshal_node_status), encoded);
    EXPECT_EQ(read.network.partitions.available_sessions, status.network.partitions.available_sessions);
    EXPECT_EQ(read.overall.out_bytes, status.overall.out_bytes);
}

}  // namespace
}  // namespace kel::serialization
