/*
 * Checks the message codec from several sides. Round trips and cut inputs run over random messages
 * of every alternative, while golden byte strings pin the wire format itself. Most tests go
 * through encode and decode, which add checks of their own: encode holds each message to its size
 * estimate, and decode reports how much input was left. The random fillers have fixed seeds, so a
 * failure repeats on the next run.
 */
#include "network/protocol/marshal.hpp"

#include "config/file.hpp"
#include "core/errors.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/testing/errors.hpp"
#include "network/protocol/testing/random_messages.hpp"

#include <gtest/gtest.h>

namespace kel::chord {
namespace {

using serialization::gather_list;
using serialization::input_window;
using serialization::marshal_size;
using serialization::scratch_window;
using testing::bytes;
using testing::from_hex;
using testing::to_hex;

using testing::truncated_error;
const boost::system::error_code unknown_tag = make_error_code(serialization_error::inconsistent_result);

// Marshals with a scratch area one byte larger than the estimate and checks
// that the estimate bounds what was used.
bytes encode(const chord_message& message) {
    const marshal_size estimate = message_marshal_size(message);
    // The spare byte makes the bound testable: an estimate of 11 bytes gives a scratch of 12, and
    // at least 1 byte remaining afterwards means that at most 11 were used.
    std::vector<std::uint8_t> scratch(estimate.bytes + 1);
    scratch_window window(scratch.data(), scratch.size());
    gather_list out;
    marshal_message(out, window, message);
    EXPECT_LE(out.size(), estimate.pieces) << message_type_name(message);
    EXPECT_GE(window.remaining, 1u) << message_type_name(message);
    // Pieces may point into the local scratch, so they are joined into an owned buffer before it
    // goes out of scope.
    return testing::gathered(out);
}

// Decodes from a heap copy of exactly the input, so that the address
// sanitizer catches any read past it. The message's byte views point into
// `input`.
boost::system::error_code decode(const bytes& input, chord_message& message, std::size_t* left = nullptr) {
    input_window in(input.data(), input.size());
    const auto ec = unmarshal_message(in, message);
    // Set on failure too, where it tells how much was unread when decoding stopped.
    if (left) *left = in.remaining;
    return ec;
}

// Every alternative of both variants: the chord_message alternatives, and the
// node_message alternatives inside a carrier request and a carrier reply.
std::vector<chord_message> random_messages(testing::random_filler& random) {
    std::vector<chord_message> messages;
    // The bounds come from the variants themselves, so a new alternative is covered without a
    // change here. With 21 outer and 25 inner alternatives one call returns 21 + 2 * 25 = 71
    // messages.
    for (std::size_t tag = 0; tag < std::variant_size_v<chord_message>; ++tag) {
        chord_message message;
        random.fill_alternative(message, tag);
        messages.push_back(message);
    }
    for (std::size_t tag = 0; tag < std::variant_size_v<network::node_message>; ++tag) {
        chord_carrier_request request;
        random.fill(request);
        // The inner alternative is set after the carrier is filled, so that the chosen tag is the
        // one that stays.
        random.fill_alternative(request.request, tag);
        chord_carrier_reply reply;
        random.fill(reply);
        random.fill_alternative(reply.reply, tag);
        messages.emplace_back(request);
        messages.emplace_back(reply);
    }
    return messages;
}

// decode(encode(x)) encodes to the same bytes as x: the encoding is
// positional, so equal bytes mean equal fields.
TEST(message_marshal, every_alternative_round_trips_within_its_estimate) {
    // Twenty rounds of random values per alternative, since one filling may miss the lengths and
    // number sizes that change the encoding.
    testing::random_filler random(20240613);
    for (int round = 0; round < 20; ++round) {
        for (const auto& message : random_messages(random)) {
            SCOPED_TRACE(message_type_name(message));
            // Has to outlive decoded, whose byte views point into it and are read again by the
            // second encode.
            const bytes encoded = encode(message);
            chord_message decoded;
            std::size_t left = 0;
            ASSERT_FALSE(decode(encoded, decoded, &left));
            // Leftover bytes would mean that reading consumed fewer fields than writing produced,
            // which the error code alone does not show.
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(decoded.index(), message.index());
            EXPECT_EQ(encode(decoded), encoded);
        }
    }
}

// A cut message has to fail as truncated, not as an unknown tag and not as a shorter valid
// message. The cuts start at n = 0, the empty input, where even the tag is missing; for a ping
// that is the only strict prefix.
TEST(message_marshal, every_strict_prefix_is_refused) {
    testing::random_filler random(7);
    for (const auto& message : random_messages(random)) {
        SCOPED_TRACE(message_type_name(message));
        const bytes encoded = encode(message);
        for (std::size_t n = 0; n < encoded.size(); ++n) {
            chord_message decoded;
            ASSERT_EQ(decode(bytes(encoded.begin(), encoded.begin() + n), decoded), truncated_error) << "cut at " << n;
        }
    }
}

// Guards the upper bounds that callers size their scratch with. Tag 19, the configuration, is
// absent because its estimate grows with its paths.
TEST(message_marshal, estimates_are_constant_per_alternative) {
    struct estimate_case {
        std::size_t tag;
        marshal_size fields;
    };
    // Each pair is pieces, then scratch bytes, without the tag. The sums build on one another: an
    // identifier is {1, 32}, a node's information {5, 51} and a 64-bit varint {1, 10}, so migrate
    // (9) is 51 + 10 + 2 * 32 = 125 bytes. A carrier reply (16) counts its inner message as the
    // largest alternative, migrate with its tag: 51 + 10 + 126 = 187.
    const estimate_case cases[] = {
        {0, {19, 244}}, {16, {15, 187}}, {17, {15, 153}}, {9, {8, 125}}, {10, {8, 125}},
        {3, {5, 51}},   {18, {5, 51}},   {5, {1, 32}},    {8, {1, 32}},  {7, {2, 10}},
        {11, {2, 10}},  {12, {2, 10}},   {20, {2, 10}},   {15, {2, 6}},  {1, {0, 0}},
        {2, {0, 0}},    {4, {0, 0}},     {6, {0, 0}},     {13, {0, 0}},  {14, {0, 0}},
    };
    testing::random_filler random(1);
    for (const auto& c : cases) {
        chord_message message;
        random.fill_alternative(message, c.tag);
        const marshal_size expected = marshal_size{1, 1} + c.fields;
        EXPECT_EQ(message_marshal_size(message), expected) << "tag " << c.tag;
    }
}

// Byte views of the golden records below.
const char alias_a[] = "a";
const char text_ab[] = "ab";
const char text_x[] = "x";

// Pins the bytes on the wire. A change made to reading and writing alike would still pass the
// round trips, yet break the exchange with peers that use the present format.
TEST(message_marshal, golden_bytes) {
    struct golden_case {
        const char* name;
        chord_message message;
        std::string hex;
    };
    chord_carrier_request from_client(node_info(), id(), carrier_flags::refuse, network::node_request_get{},
                                      1, 0, 0);
    const std::string zeros32 =
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // Identifiers travel as their four words, least significant first, each
    // least significant byte first.
    const id id_1{1, 0, 0, 0}, id_2{2, 0, 0, 0}, id_3{0, 0, 0, 3};
    // Each byte takes three characters, two digits and a space, so substr(3) drops one byte and
    // leaves room for a leading 01 or 02.
    const std::string zeros31 = zeros32.substr(3);
    const std::string id_1_hex = "01 " + zeros31;
    const std::string id_2_hex = "02 " + zeros31;
    // Keeps the first 24 bytes, the three zero words, and appends the fourth word, whose least
    // significant byte is 3.
    const std::string id_3_hex = zeros32.substr(0, 24 * 3) + "03 00 00 00 00 00 00 00";
    const boost::asio::ip::tcp::endpoint local_2836(boost::asio::ip::make_address("127.0.0.1"), 2836);
    // Numbers such as last update and expiry are varints of seven bits per byte, low bits first.
    // 300 is 2 * 128 + 44, so it travels as AC (44 with the continuation bit) and 02.
    const golden_case cases[] = {
        {"ping", chord_request_ping{}, "01"},
        {"ok", network::node_reply_ok{}, "0E"},
        {"error", make_error_message(make_error_code(chord_error::unexpected_reply)), "0F 04 06"},
        {"node stop", chord_request_node_stop{"bye"}, "07 03 62 79 65"},
        {"carrier request from a client", from_client,
         // tag, sender (id and 0.0.0.0:0), target, flags, get 0 0, generation 1, last_update, value
         ("00 " + zeros32 + " 01 00 00 00 00 00 00 " + zeros32 + " 01 04 00 00 01 00 00")},
        {"carrier reply with a put",
         chord_carrier_reply{node_info(), 5,
                             network::make_put_request_variant(slice(alias_a, 2), slice(), 0)},
         ("10 " + zeros32 + " 01 00 00 00 00 00 00 05 0C 02 61 00 00 00")},
        // new content, comparand, expiry
        {"carrier reply with a compare-and-swap",
         chord_carrier_reply{node_info(), 5,
                             network::node_request_compare_and_swap{slice(text_ab, 2), slice(text_x, 1), 300}},
         ("10 " + zeros32 + " 01 00 00 00 00 00 00 05 10 02 61 62 01 78 AC 02")},
        // content, expiry
        {"carrier reply with a get-update",
         chord_carrier_reply{node_info(), 5, network::node_request_get_update{slice(text_ab, 2), 300}},
         ("10 " + zeros32 + " 01 00 00 00 00 00 00 05 0F 02 61 62 AC 02")},
        // requesting node (id, 127.0.0.1:2836), last update, range begin, range end
        {"migrate", chord_request_migrate{node_info{id_1, local_2836}, 300, interval{id_2, id_3}},
         ("09 " + id_1_hex + " 01 01 00 00 7F 14 0B AC 02 " + id_2_hex + " " + id_3_hex)},
        {"replicate", chord_request_replicate{node_info{id_1, local_2836}, 300, interval{id_2, id_3}},
         ("0A " + id_1_hex + " 01 01 00 00 7F 14 0B AC 02 " + id_2_hex + " " + id_3_hex)},
        // predecessor, self, successor
        {"arc", arc{node_info{id_1, {}}, node_info{id_2, {}}, node_info{id_3, {}}},
         ("11 " + id_1_hex + " 01 00 00 00 00 00 00 " + id_2_hex + " 01 00 00 00 00 00 00 " + id_3_hex +
          " 01 00 00 00 00 00 00")},
    };
    for (const auto& c : cases) {
        // The expected text goes through from_hex and to_hex as well, so that spacing and layout
        // in the table do not matter and a mismatch prints as readable hex.
        EXPECT_EQ(to_hex(encode(c.message)), to_hex(from_hex(c.hex))) << c.name;
    }
}

// Members not set here keep their defaults and are part of the expected bytes, so changing a
// default in the configuration changes this string too.
TEST(message_marshal, configuration_fields) {
    chord_message message(std::in_place_index<configuration_reply_index>);
    auto& configuration = std::get<configuration_reply_index>(message);
    configuration.local.logger.log_files = {"a.log", "b.log"};
    configuration.local.logger.dump_file = "d";
    configuration.local.network.partitions_count = 4;
    // Travels in milliseconds, 600000, as the varint C0 CF 24, and is held in microseconds, hence
    // the count of 600000000 after decoding.
    configuration.local.network.idle_timeout = std::chrono::seconds(600);
    const std::string zeros32 =
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    const std::string expected =
        "13 "                                            // tag
        "00 02 B8 17 "                                   // daemon, log level, flush interval 3000 ms
        "02 05 61 2E 6C 6F 67 05 62 2E 6C 6F 67 "        // two log files
        "01 64 00 00 "                                   // dump file, console, syslog
        "A0 8D 06 04 C0 CF 24 E0 D4 03 "                 // sessions, partitions, 600000 ms, 60000 ms
        "01 01 00 00 7F 14 0B " +                        // listen on 127.0.0.1:2836
        zeros32 + " 00 00 "                              // node id, stabilization, no peers
                  "00 00 02 64 62 01 00 A0 8D 06 00";  // depot, limiter
    EXPECT_EQ(to_hex(encode(message)), to_hex(from_hex(expected)));

    chord_message decoded;
    // The input is a temporary that ends with this statement. Reading the result afterwards works
    // because a configuration owns its texts and vectors; a message with byte views would need its
    // input kept.
    ASSERT_FALSE(decode(from_hex(expected), decoded));
    const auto* read = get_configuration_reply(&decoded);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->local.network.idle_timeout.count(), 600000000);
    EXPECT_EQ(read->local.logger.log_files.size(), 2u);
    EXPECT_TRUE(read->local.chord.bootstrapping_peers.empty());
}

// Every member of a random configuration comes back: compared through the
// JSON document, which names each member, so a member that the encoding
// drops is seen even though reading and writing share one field list.
TEST(message_marshal, random_configurations_come_back_whole) {
    testing::random_filler random(99);
    for (int round = 0; round < 20; ++round) {
        chord_message message(std::in_place_index<configuration_reply_index>);
        random.fill(std::get<configuration_reply_index>(message));
        chord_message decoded;
        ASSERT_FALSE(decode(encode(message), decoded));
        const auto* read = get_configuration_reply(&decoded);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(config::to_json_text(*read), config::to_json_text(*get_configuration_reply(&message)));
    }
}

TEST(message_marshal, unknown_tags_are_refused) {
    struct tag_case {
        const char* hex;
        boost::system::error_code expected;
    };
    // Tag 20 is the last alternative, so 0x15 is the first unknown one. 14 00 is tag 20 with an
    // empty batch and has to succeed, and an empty input lacks the tag itself.
    const tag_case cases[] = {
        {"15", unknown_tag}, {"C8", unknown_tag}, {"FF", unknown_tag}, {"14 00", {}}, {"", truncated_error},
    };
    for (const auto& c : cases) {
        // Starts as a ping, index 1, because a default message has index 0 and would hide a reset
        // to the first alternative.
        chord_message message(chord_request_ping{});
        EXPECT_EQ(decode(from_hex(c.hex), message), c.expected) << c.hex;
        if (c.expected == unknown_tag) {
            EXPECT_EQ(message.index(), 1u) << "an unknown tag leaves the destination as it was";
        }
    }
}

TEST(message_marshal, unknown_inner_tag_stops_the_carrier) {
    struct tag_case {
        std::uint8_t tag;
        boost::system::error_code expected;
    };
    // Inner tags end at 24, a replicate request. 25 is therefore refused as a tag, while 24 is
    // accepted and then runs out of input at its first field.
    const tag_case cases[] = {{25, unknown_tag}, {200, unknown_tag}, {255, unknown_tag}, {24, truncated_error}};
    for (const auto& c : cases) {
        bytes input = from_hex("00");
        for (int i = 0; i < 32; ++i) input.push_back(0);
        input.insert(input.end(), {0x01, 0x01, 0x00, 0x00, 0x7F, 0x14, 0x0B});  // 127.0.0.1:2836
        // Distinct bytes 0 to 31 expose any mix-up of order: the first eight, least significant
        // first, give w0 = 0x0706050403020100.
        for (int i = 0; i < 32; ++i) input.push_back(static_cast<std::uint8_t>(i));
        // 0x16 is the flags value, below 128 and so a single varint byte; the inner tag is the
        // last byte of the input.
        input.insert(input.end(), {0x16, c.tag});
        chord_message message;
        EXPECT_EQ(decode(input, message), c.expected) << int(c.tag);
        // The fields before the request keep what was read.
        const auto& carrier = std::get<0>(message);
        EXPECT_EQ(carrier.flags, 0x16u);
        EXPECT_EQ(carrier.sender.endpoint.port(), 2836);
        EXPECT_EQ(carrier.target.w0, 0x0706050403020100u);
    }
}

// The destination need not be fresh: switching from alternative 19 to a ping has to drop the
// strings and vectors it owned.
TEST(message_marshal, reading_replaces_a_held_configuration) {
    chord_message message(std::in_place_index<configuration_reply_index>);
    std::get<configuration_reply_index>(message).local.logger.log_files.assign(3, "x.log");
    ASSERT_FALSE(decode(from_hex("01"), message));
    EXPECT_EQ(message.index(), 1u);
}

// An error and a node's information have short names of their own. The error name does not depend
// on the code, so even a default code prints as error.
TEST(message_marshal, printable_names) {
    EXPECT_STREQ(message_type_name(make_error_message({})), "error");
    EXPECT_STREQ(message_type_name(chord_message(node_info())), "info");
    EXPECT_STREQ(message_type_name(chord_message(chord_request_ping())), "kel::chord::chord_request_ping");
    EXPECT_STREQ(message_type_name(chord_message(chord_request_migrate())),
                 "kel::chord::chord_request_migrate");
    EXPECT_STREQ(message_type_name(chord_message(network::node_reply_ok())), "kel::network::node_reply_ok");
}

// A wrong alternative and a null message both give null instead of throwing, so callers need just
// one check before they use the pointer.
TEST(message_marshal, typed_access) {
    const auto error = make_error_message(make_error_code(kernel_error::not_found));
    ASSERT_NE(get_error_reply(&error), nullptr);
    EXPECT_EQ(*get_error_reply(&error), make_error_code(kernel_error::not_found));
    const chord_message ping(chord_request_ping{});
    EXPECT_EQ(get_error_reply(&ping), nullptr);
    EXPECT_EQ(get_error_reply(nullptr), nullptr);
    EXPECT_EQ(get_configuration_reply(&ping), nullptr);
}

}  // namespace
}  // namespace kel::chord
