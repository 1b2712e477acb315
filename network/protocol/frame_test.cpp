#include "network/protocol/frame.hpp"

#include "core/errors.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/testing/errors.hpp"
#include "network/protocol/testing/random_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kel::network {
namespace {

using serialization::gather_list;
using serialization::input_window;
using testing::bytes;
using testing::from_hex;
using testing::to_hex;

using testing::truncated_error;
const error_code bad_version = make_error_code(network_error::invalid_protocol_version);
const error_code too_large = make_error_code(serialization_error::too_large);

bytes frame_of(const chord::chord_message& message) {
    gather_list out;
    buffer<scalable_allocator> scratch;
    EXPECT_FALSE(marshal_chord_message(out, scratch, message));
    return testing::gathered(out);
}

TEST(frame, golden_frames) {
    EXPECT_EQ(to_hex(frame_of(chord::chord_request_ping{})), "0E 00 01 01");
    EXPECT_EQ(to_hex(frame_of(chord::chord_request_config{})), "0E 00 01 02");

    // A payload of 200 bytes: the tag, the reason's two-byte length and its
    // 197 bytes.
    chord::chord_request_node_stop stop{std::string(197, 'x')};
    const bytes framed = frame_of(stop);
    EXPECT_EQ(to_hex(bytes(framed.begin(), framed.begin() + 4)), "0E 00 C8 01");
    EXPECT_EQ(framed.size(), 204u);
    std::uint64_t size = 0;
    EXPECT_FALSE(frame_size(framed.data(), 4, default_max_frame_size, size));
    EXPECT_EQ(size, 204u);
}

TEST(frame, header_errors) {
    struct header_case {
        const char* hex;
        std::uint64_t max_frame_size;
        error_code expected;
    };
    const header_case cases[] = {
        {"", default_max_frame_size, truncated_error},
        {"0E", default_max_frame_size, truncated_error},
        {"0E 00", default_max_frame_size, truncated_error},
        {"0E 00 80", default_max_frame_size, truncated_error},
        {"0F 00 01 01", default_max_frame_size, bad_version},
        {"0E 01 01 01", default_max_frame_size, bad_version},
        {"0E 00 80 80 80 80 80 80 80 80 80 80", default_max_frame_size, truncated_error},  // no last varint byte
        {"0E 00 0A", 12, too_large},                                                       // 2 + 1 + 10 > 12
        {"0E 00 09", 12, {}},
        // A length so large that 2 + n + L wraps around 2^64.
        {"0E 00 FF FF FF FF FF FF FF FF FF 01", default_max_frame_size, too_large},
        {"0E 00 80 80 80 20", default_max_frame_size, too_large},  // 64 MiB of payload plus the header
        {"0E 00 FA FF FF 1F", default_max_frame_size, {}},         // 64 MiB in all
    };
    for (const auto& c : cases) {
        const bytes header = from_hex(c.hex);
        std::uint64_t size = 0;
        EXPECT_EQ(frame_size(header.data(), header.size(), c.max_frame_size, size), c.expected) << c.hex;
    }
}

TEST(frame, decoding) {
    chord::chord_message message;
    const bytes ping = from_hex("0E 00 01 01");
    input_window in(ping.data(), ping.size());
    EXPECT_FALSE(unmarshal_frame(in, message));
    EXPECT_EQ(message.index(), 1u);

    // A length larger than the message: decoded, and the rest is visible.
    const bytes spurious = from_hex("0E 00 0B 0E 00 00 00 00 00 00 00 00 00 00");
    in = input_window(spurious.data(), spurious.size());
    EXPECT_FALSE(unmarshal_frame(in, message));
    EXPECT_EQ(message.index(), 14u);
    EXPECT_EQ(in.remaining, 10u);

    // The message never reads beyond its length, even into more input.
    const bytes cut = from_hex("0E 00 01 07 03 61 62 63");
    in = input_window(cut.data(), cut.size());
    EXPECT_EQ(unmarshal_frame(in, message), truncated_error);

    const bytes wrong_version = from_hex("0F 00 01 01");
    in = input_window(wrong_version.data(), wrong_version.size());
    EXPECT_EQ(unmarshal_frame(in, message), bad_version);
}

// Plays a byte stream into a frame reader, `chunk` bytes (at most) per read.
// Each complete frame is kept as its window and its buffer, as a decoded
// message would keep them, and copied out only at the end: a reader that
// wrote over a frame it had handed out would show here.
struct stream_result {
    std::vector<bytes> frames;
    error_code error;
};

stream_result read_stream(const bytes& stream, std::size_t chunk, std::size_t initial_size = 16,
                          std::uint64_t max_frame_size = default_max_frame_size) {
    std::vector<std::pair<input_window, shared_buffer>> held;
    stream_result result;
    frame_reader reader(initial_size, max_frame_size);
    result.error = reader.start();
    std::size_t position = 0;
    while (!result.error) {
        while (!result.error && reader.complete()) {
            held.emplace_back(reader.frame(), reader.receive_buffer());
            result.error = reader.next_frame();
        }
        if (result.error || position == stream.size()) break;
        const auto area = reader.read_area();
        EXPECT_GT(area.size(), 0u);
        const std::size_t n = std::min({chunk, area.size(), stream.size() - position});
        std::memcpy(area.data(), stream.data() + position, n);
        position += n;
        result.error = reader.on_read({}, n);
    }
    for (const auto& [frame, buffer] : held)
        result.frames.emplace_back(frame.cursor, frame.cursor + frame.remaining);
    return result;
}

TEST(frame, stream_split_anywhere_yields_the_same_frames) {
    testing::random_filler random(99);
    std::vector<bytes> frames = {frame_of(chord::chord_request_ping{})};
    for (std::size_t tag = 0; tag < std::variant_size_v<chord::chord_message>; ++tag) {
        chord::chord_message message;
        random.fill_alternative(message, tag);
        frames.push_back(frame_of(message));
    }
    frames.push_back(frame_of(chord::chord_request_node_stop{std::string(5000, 'r')}));
    bytes stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());

    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{13},
                              std::size_t{100}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto result = read_stream(stream, chunk);
        EXPECT_FALSE(result.error);
        ASSERT_EQ(result.frames.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(result.frames[i], frames[i]) << "frame " << i;
            chord::chord_message decoded;
            input_window in(result.frames[i].data(), result.frames[i].size());
            EXPECT_FALSE(unmarshal_frame(in, decoded));
            EXPECT_EQ(in.remaining, 0u);
        }
    }
}

// A first read that holds only the version still ends in a whole frame.
TEST(frame, short_first_read_waits_for_the_header) {
    const bytes stream = frame_of(chord::chord_request_node_stop{std::string(300, 'z')});
    frame_reader reader(512);
    ASSERT_FALSE(reader.start());
    std::memcpy(reader.read_area().data(), stream.data(), 2);
    EXPECT_FALSE(reader.on_read({}, 2));
    EXPECT_FALSE(reader.complete());
    const auto area = reader.read_area();
    std::memcpy(area.data(), stream.data() + 2, stream.size() - 2);
    EXPECT_FALSE(reader.on_read({}, stream.size() - 2));
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(reader.frame().remaining, stream.size());
}

TEST(frame, reader_refuses_bad_headers_before_allocating) {
    EXPECT_EQ(read_stream(from_hex("0F 00 01 01"), 4).error, bad_version);
    // Announces 1 MiB with a 64 KiB limit.
    EXPECT_EQ(read_stream(from_hex("0E 00 80 80 40 00"), 6, 16, 64 * 1024).error, too_large);
    EXPECT_EQ(read_stream(from_hex("0E 00 FF FF FF FF FF FF FF FF FF 01"), 12).error, too_large);
    EXPECT_EQ(read_stream(from_hex("0E 00 80 80 80 80 80 80 80 80 80 80 80"), 13).error, truncated_error);
    // A bad second frame after a good one.
    const auto result = read_stream(from_hex("0E 00 01 01 0F 00 01 01"), 8);
    EXPECT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.error, bad_version);
}

TEST(frame, read_errors_are_reported) {
    frame_reader reader(256);
    ASSERT_FALSE(reader.start());
    const error_code eof = boost::asio::error::eof;
    EXPECT_EQ(reader.on_read(eof, 0), eof);
    EXPECT_FALSE(reader.complete());
}

}  // namespace
}  // namespace kel::network

namespace kel::network {
namespace {

// Reads `frame` whole through `reader`, as many reads as the reader's read
// areas take.
void read_one(frame_reader& reader, const bytes& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        const auto area = reader.read_area();
        ASSERT_GT(area.size(), 0u);
        const std::size_t count = std::min(area.size(), frame.size() - done);
        std::memcpy(area.data(), frame.data() + done, count);
        ASSERT_FALSE(reader.on_read({}, count));
        done += count;
    }
    ASSERT_TRUE(reader.complete());
}

// A buffer is written again only when nobody holds a frame read into it.
TEST(frame, next_frame_reuses_a_buffer_nobody_else_holds) {
    const bytes ping = frame_of(chord::chord_request_ping{});
    frame_reader reader(64);
    ASSERT_FALSE(reader.start());
    read_one(reader, ping);
    const auto* first = reader.receive_buffer().get();
    ASSERT_FALSE(reader.next_frame());
    EXPECT_EQ(reader.receive_buffer().get(), first);

    read_one(reader, ping);
    const shared_buffer held = reader.receive_buffer();
    ASSERT_FALSE(reader.next_frame());
    EXPECT_NE(reader.receive_buffer().get(), held.get());
    read_one(reader, frame_of(chord::chord_request_config{}));
    EXPECT_EQ(to_hex(bytes(held->begin(), held->begin() + ping.size())), to_hex(ping));
}

// A buffer that a large frame made grow is not kept for the frames after it,
// even when nobody else holds it.
TEST(frame, next_frame_drops_a_buffer_a_large_frame_made_grow) {
    frame_reader reader(64);
    ASSERT_FALSE(reader.start());
    read_one(reader, frame_of(chord::chord_request_node_stop{std::string(4000, 'x')}));
    const auto* grown = reader.receive_buffer().get();
    ASSERT_GT(reader.receive_buffer()->size(), 64u);
    // The next buffer is made before the grown one goes, so it cannot reuse its address.
    ASSERT_FALSE(reader.next_frame());
    EXPECT_NE(reader.receive_buffer().get(), grown);
    EXPECT_EQ(reader.receive_buffer()->size(), 64u);
}

}  // namespace
}  // namespace kel::network
