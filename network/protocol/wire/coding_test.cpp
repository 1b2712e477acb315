/*
 * Checks the wire coding functions against fixed byte strings. encode runs a writer over a scratch
 * area and flattens the gather list; decode runs a reader over an exact-size heap copy and reports
 * how much it consumed. The table from primitive_cases feeds two tests: one compares both
 * directions with the same hex text, the other cuts each encoding at every shorter length. The
 * remaining tests mostly give hand-written input to the readers, covering refused lengths, lenient
 * flags and varints and absent buffers, and one inspects a scratch window that runs out.
 */
#include "network/protocol/wire/coding.hpp"

#include "core/errors.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/testing/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <functional>
#include <memory>

namespace kel::serialization {
namespace {

using testing::bytes;
using testing::from_hex;
using testing::to_hex;
using writer = std::function<void(gather_list&, scratch_window&)>;
using reader = std::function<error_code(input_window&)>;

using testing::truncated_error;

bytes encode(const writer& write) {
    std::uint8_t scratch[256];
    gather_list out;
    scratch_window window(scratch, sizeof scratch);
    write(out, window);
    // The list may refer to the local scratch array as well as to the caller's data, so it is
    // flattened into owned bytes before the array goes out of scope.
    return testing::gathered(out);
}

// Reads from a heap copy of exactly the given bytes, so that a read past the
// end is caught by the address sanitizer.
error_code decode(const bytes& input, const reader& read, std::size_t* consumed = nullptr) {
    auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    input_window in(copy.get(), input.size());
    const auto ec = read(in);
    // Measured on failure too, which lets a test check that a refused read moved nothing.
    if (consumed) *consumed = input.size() - in.remaining;
    return ec;
}

boost::asio::ip::tcp::endpoint endpoint(const char* address, std::uint16_t port) {
    return {boost::asio::ip::make_address(address), port};
}

// Each case: a value's writer, its bytes, and a reader that checks the value
// read back.
struct primitive_case {
    const char* name;
    writer write;
    // Serves as the expected output of the writer and as the input of the reader, so a mistake
    // made alike in both directions still shows.
    const char* hex;
    reader read_and_check;
};

template <typename T, typename Read>
reader expect_value(Read read, T expected) {
    // Both captures are by value because the returned reader outlives this call. The comparison
    // runs only after a successful read, so the truncation test can use the same readers and see
    // just the error.
    return [read, expected](input_window& in) {
        T value{};
        const auto ec = read(in, value);
        if (!ec) {
            EXPECT_EQ(value, expected);
        }
        return ec;
    };
}

id make_id(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
    id value;
    value.w0 = w0;
    value.w1 = w1;
    value.w2 = w2;
    value.w3 = w3;
    return value;
}

std::vector<primitive_case> primitive_cases() {
    // These helpers return lambdas that hold their argument by value, since the table is used
    // after this function has returned.
    auto varint32 = [](std::uint32_t v) {
        return [v](gather_list& o, scratch_window& s) { marshal_varint32(o, s, v); };
    };
    auto varint64 = [](std::uint64_t v) {
        return [v](gather_list& o, scratch_window& s) { marshal_varint64(o, s, v); };
    };
    auto read32 = [](std::uint32_t v) { return expect_value(unmarshal_varint32, v); };
    auto read64 = [](std::uint64_t v) { return expect_value(unmarshal_varint64, v); };
    auto ep = [](boost::asio::ip::tcp::endpoint e) {
        return [e](gather_list& o, scratch_window& s) { marshal_endpoint(o, s, e); };
    };
    auto read_ep = [](boost::asio::ip::tcp::endpoint e) { return expect_value(unmarshal_endpoint, e); };
    auto err = [](error_code e) {
        return [e](gather_list& o, scratch_window& s) { marshal_error_code(o, s, e); };
    };
    auto read_err = [](error_code e) { return expect_value(unmarshal_error_code, e); };
    auto duration = [](std::int64_t us) {
        return [us](gather_list& o, scratch_window& s) {
            marshal_duration(o, s, std::chrono::microseconds(us));
        };
    };
    // Takes the value expected after the trip, which can differ from the one written: 1500 us is
    // sent as 1 ms and read back as 1000 us.
    auto read_duration = [](std::int64_t us) {
        return expect_value(unmarshal_duration, std::chrono::microseconds(us));
    };
    // With these words the encoding counts from 00 to 1F, so a swapped byte or word breaks the
    // sequence.
    const id some_id =
        make_id(0x0706050403020100, 0x0F0E0D0C0B0A0908, 0x1716151413121110, 0x1F1E1D1C1B1A1918);
    // Some cases worked through: 3000 ms is 0xBB8, whose low seven bits 0x38 get the top bit and
    // give B8, and 3000 >> 7 = 23 gives 17. Port 2836 is 0x0B14, hence 14 0B. In the error cases
    // the last byte is the table index: a default error code has the system category and is
    // written with index 1. Byte views are read back as strings, which have the same layout.
    return {
        {"varint32 0", varint32(0), "00", read32(0)},
        {"varint32 127", varint32(127), "7F", read32(127)},
        {"varint32 128", varint32(128), "80 01", read32(128)},
        {"varint32 300", varint32(300), "AC 02", read32(300)},
        {"varint32 max", varint32(4294967295u), "FF FF FF FF 0F", read32(4294967295u)},
        {"varint64 2^63", varint64(std::uint64_t{1} << 63), "80 80 80 80 80 80 80 80 80 01",
         read64(std::uint64_t{1} << 63)},
        {"varint64 max", varint64(~std::uint64_t{0}), "FF FF FF FF FF FF FF FF FF 01",
         read64(~std::uint64_t{0})},
        {"id", [some_id](gather_list& o, scratch_window& s) { marshal_id(o, s, some_id); },
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
         expect_value(unmarshal_id, some_id)},
        {"ipv4 endpoint", ep(endpoint("127.0.0.1", 2836)), "01 01 00 00 7F 14 0B",
         read_ep(endpoint("127.0.0.1", 2836))},
        {"ipv4 octets reversed", ep(endpoint("192.168.1.2", 1)), "01 02 01 A8 C0 01 00",
         read_ep(endpoint("192.168.1.2", 1))},
        {"ipv6 endpoint", ep(endpoint("::1", 2836)),
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 14 0B", read_ep(endpoint("::1", 2836))},
        {"chord error", err(make_error_code(chord_error::unexpected_reply)), "04 06",
         read_err(make_error_code(chord_error::unexpected_reply))},
        {"success", err(error_code()), "00 01", read_err(error_code())},
        {"generic error", err(out_of_memory_error()), "0C 00",
         read_err(out_of_memory_error())},
        {"end of file", err(boost::asio::error::eof), "02 04", read_err(boost::asio::error::eof)},
        {"network error 9", err(error_code(9, network_category())), "09 05",
         read_err(error_code(9, network_category()))},
        {"serialization error", err(make_error_code(serialization_error::inconsistent_result)), "03 09",
         read_err(make_error_code(serialization_error::inconsistent_result))},
        {"negative error value", err(error_code(-1, kernel_category())), "FF FF FF FF 0F 07",
         read_err(error_code(-1, kernel_category()))},
        {"duration 3 s", duration(3000000), "B8 17", read_duration(3000000)},
        {"duration loses microseconds", duration(1500), "01", read_duration(1000)},
        {"byte view", [](gather_list& o, scratch_window& s) { marshal_slice(o, s, slice("ab", 2)); },
         "02 61 62", expect_value(unmarshal_string, std::string("ab"))},
        {"empty byte view", [](gather_list& o, scratch_window& s) { marshal_slice(o, s, slice()); }, "00",
         expect_value(unmarshal_string, std::string())},
        {"path", [](gather_list& o, scratch_window& s) { marshal_path(o, s, "db/x"); }, "04 64 62 2F 78",
         expect_value(unmarshal_path, boost::filesystem::path("db/x"))},
    };
}

TEST(wire_coding, primitive_encodings) {
    for (const auto& c : primitive_cases()) {
        SCOPED_TRACE(c.name);
        const bytes expected = from_hex(c.hex);
        EXPECT_EQ(to_hex(encode(c.write)), to_hex(expected));
        std::size_t consumed = 0;
        EXPECT_FALSE(decode(expected, c.read_and_check, &consumed));
        // A reader that stops early or skips too far could still produce the right value, so the
        // consumed length is compared as well.
        EXPECT_EQ(consumed, expected.size());
    }
}

// Every strict prefix of an encoding is refused as truncated.
TEST(wire_coding, strict_prefixes_are_truncated) {
    for (const auto& c : primitive_cases()) {
        const bytes full = from_hex(c.hex);
        // n = 0 covers empty input; the full length is left out because it decodes successfully.
        // For 02 61 62 cut at 2, the declared length 2 exceeds the single byte left.
        for (std::size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
            EXPECT_EQ(decode(bytes(full.begin(), full.begin() + n), c.read_and_check), truncated_error);
        }
    }
}

TEST(wire_coding, malformed_and_lenient_varints) {
    struct varint_case {
        const char* hex;
        // Chooses the 64-bit reader, with its ten-byte limit, over the 32-bit one with five.
        bool wide;
        error_code expected_error;
        std::uint64_t expected_value;
    };
    // FF FF FF FF 7F takes 28 bits from its first four bytes, and 7F << 28 keeps four more, giving
    // 0xFFFFFFFF. In the last case only the lowest bit of 7F survives the shift by 63, giving
    // 2^63.
    const varint_case cases[] = {
        {"80 80 80 80 80", false, truncated_error, 0},                // no last byte within 5
        {"80 80 80 80 80 80 80 80 80 80", true, truncated_error, 0},  // no last byte within 10
        {"80", false, truncated_error, 0},
        {"FF FF FF FF 7F", false, {}, 0xFFFFFFFF},  // bits beyond 32 dropped
        {"80 80 80 80 80 80 80 80 80 7F", true, {}, std::uint64_t{1} << 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        std::uint64_t value = 0;
        std::size_t consumed = 0;
        const auto ec = decode(
            from_hex(c.hex),
            [&](input_window& in) {
                if (c.wide) return unmarshal_varint64(in, value);
                std::uint32_t narrow = 0;
                auto result = unmarshal_varint32(in, narrow);
                value = narrow;
                return result;
            },
            &consumed);
        EXPECT_EQ(ec, c.expected_error);
        // A refused varint consumes nothing.
        EXPECT_EQ(consumed, ec ? 0u : from_hex(c.hex).size());
        if (!ec) {
            EXPECT_EQ(value, c.expected_value);
        }
    }
}

TEST(wire_coding, lengths_and_flags) {
    slice view;
    std::size_t consumed = 0;
    // A length one more than the bytes left.
    EXPECT_EQ(decode(from_hex("03 61 62"), [&](input_window& in) { return unmarshal_slice(in, view); }),
              truncated_error);
    // A length with bits above 32 set.
    EXPECT_EQ(decode(from_hex("80 80 80 80 10 61"), [&](input_window& in) { return unmarshal_slice(in, view); }),
              truncated_error);
    // A zero length consumes the varint only.
    EXPECT_FALSE(decode(
        from_hex("00 61"), [&](input_window& in) { return unmarshal_slice(in, view); }, &consumed));
    // Only the size may be looked at: the bytes that view refers to were freed when decode
    // returned.
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(consumed, 1u);

    // Any non-zero address flag means IPv4.
    boost::asio::ip::tcp::endpoint e;
    EXPECT_FALSE(decode(from_hex("05 01 00 00 7F 14 0B"),
                        [&](input_window& in) { return unmarshal_endpoint(in, e); }));
    EXPECT_EQ(e, endpoint("127.0.0.1", 2836));

    // An unknown category index reads as the generic category.
    error_code read;
    // C8 is 200, far beyond the ten table entries, while the value 5 is kept.
    EXPECT_FALSE(decode(from_hex("05 C8"), [&](input_window& in) { return unmarshal_error_code(in, read); }));
    EXPECT_EQ(read, error_code(5, boost::system::generic_category()));
}

TEST(wire_coding, counts_are_bounded_by_the_bytes_left) {
    std::size_t count = 0;
    // Two IPv4 endpoints need 14 bytes; 13 are left.
    const bytes short_input = from_hex("02 01 01 00 00 7F 14 0B 01 01 00 00 7F 14");
    // The count byte is read first, then 13 / 7 = 1 is less than the declared 2.
    EXPECT_EQ(decode(short_input, [&](input_window& in) { return unmarshal_count(in, 7, count); }), truncated_error);
    const bytes enough = from_hex("02 01 01 00 00 7F 14 0B 01 01 00 00 7F 14 0B");
    // Now 14 / 7 = 2 meets the declared count exactly. Only the count byte is consumed; the
    // endpoints stay in the window.
    EXPECT_FALSE(decode(enough, [&](input_window& in) { return unmarshal_count(in, 7, count); }));
    EXPECT_EQ(count, 2u);
    // A count above 32 bits, whatever follows.
    EXPECT_EQ(decode(from_hex("80 80 80 80 10"), [&](input_window& in) { return unmarshal_count(in, 1, count); }),
              truncated_error);
}

TEST(wire_coding, optional_buffer) {
    EXPECT_EQ(
        to_hex(encode([](gather_list& o, scratch_window& s) { marshal_optional_buffer(o, s, nullptr); })),
        "01");
    error_code ec;
    // The zero byte at the end shows that the length, not a terminator, bounds the content.
    const std::uint8_t content[] = {0x61, 0x62, 0x00};
    auto buffer = make_buffer(content, content + 3, ec);
    const bytes encoded =
        encode([&](gather_list& o, scratch_window& s) { marshal_optional_buffer(o, s, buffer); });
    EXPECT_EQ(to_hex(encoded), "00 03 61 62 00");

    shared_buffer read;
    EXPECT_FALSE(decode(encoded, [&](input_window& in) { return unmarshal_optional_buffer(in, read); }));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *buffer);
    // read still holds the buffer from the step before, so this also checks that an absent flag
    // clears it. Any non-zero flag, here 07, means absent.
    EXPECT_FALSE(
        decode(from_hex("07"), [&](input_window& in) { return unmarshal_optional_buffer(in, read); }));
    EXPECT_FALSE(read);
}

// A scratch window that runs short takes what fits and never writes beyond.
TEST(wire_coding, short_scratch_never_overflows) {
    // The window is told of the first four bytes only; the two EE bytes behind them are a guard
    // that a write past the end would change.
    std::uint8_t area[6] = {0, 0, 0, 0, 0xEE, 0xEE};
    gather_list out;
    scratch_window window(area, 4);
    marshal_varint32(out, window, 300);
    // 300 took two of the four bytes, so this five-byte varint finds room for two of its own, and
    // the list ends up with four.
    marshal_varint32(out, window, 4294967295u);
    EXPECT_EQ(window.remaining, 0u);
    EXPECT_EQ(window.cursor, nullptr);
    EXPECT_EQ(out.byte_count(), 4u);
    EXPECT_EQ(area[4], 0xEE);
    // The window is used up, so even a one-byte value adds nothing to the list.
    marshal_varint32(out, window, 1);
    EXPECT_EQ(out.byte_count(), 4u);
}

}  // namespace
}  // namespace kel::serialization
