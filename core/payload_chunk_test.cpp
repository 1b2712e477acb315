/*
 * Checks both ways of cutting a payload into pieces: the window for receiving, including the
 * ranges it must refuse, and the completion condition that sizes each write.
 */
#include "core/payload_chunk.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace kel::network {
namespace {

TEST(next_payload_chunk, splits_a_payload_into_windows_of_at_most_one_mebibyte) {
    boost::system::error_code error;
    const auto payload = make_buffer(3000000, error);
    ASSERT_FALSE(error);
    struct window_case {
        std::uint64_t offset;
        std::uint64_t size;
    };
    // After two full windows, 3000000 - 2097152 leaves 902848 bytes. An offset equal to the total
    // gives an empty window, not an error.
    const window_case cases[] = {{0, 1048576}, {1048576, 1048576}, {2097152, 902848}, {3000000, 0}};
    for (const auto& c : cases) {
        const auto window = next_payload_chunk(payload, c.offset, 3000000, error);
        EXPECT_FALSE(error) << c.offset;
        // Equal addresses show that the window points into the payload itself.
        EXPECT_EQ(payload->data() + c.offset, window.data()) << c.offset;
        EXPECT_EQ(c.size, window.size()) << c.offset;
    }
}

TEST(payload_pieces, a_payload_one_byte_over_a_mebibyte_goes_in_two_pieces) {
    const payload_pieces pieces{1048577};
    EXPECT_EQ(pieces({}, 0), 1048576u);
    EXPECT_EQ(pieces({}, 1048576), 1u);
    EXPECT_EQ(pieces({}, 1048577), 0u);
    // An error ends the transfer although 1048567 bytes are still left.
    EXPECT_EQ(pieces(make_error_code(boost::system::errc::broken_pipe), 10), 0u);
}

TEST(next_payload_chunk, refuses_windows_outside_the_payload) {
    boost::system::error_code error;
    const auto payload = make_buffer(100, error);
    ASSERT_FALSE(error);
    struct bad_case {
        const char* name;
        shared_buffer payload;
        std::uint64_t offset;
        std::uint64_t total;
    };
    // Each case breaks one condition. For the huge offset, 100 - UINT64_MAX would wrap to 101, so
    // the offset must be compared before subtracting.
    const bad_case cases[] = {
        {"offset past total", payload, 101, 100},
        {"total past the payload", payload, 0, 101},
        {"huge offset", payload, UINT64_MAX, 100},
        {"no payload", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        const auto window = next_payload_chunk(c.payload, c.offset, c.total, error);
        EXPECT_EQ(make_error_code(serialization_error::inconsistent_result), error) << c.name;
        EXPECT_EQ(0u, window.size()) << c.name;
    }
}

}  // namespace
}  // namespace kel::network
