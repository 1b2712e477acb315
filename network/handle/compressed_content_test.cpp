/*
 * Checks the compression wrapper in both directions with real Snappy data. Sending compresses
 * content of at least 1500 bytes, and only when that makes it smaller; otherwise the caller's own
 * bytes go out. Receiving goes by the marker passed to `assign` and not by what the bytes look
 * like, so marked bytes must expand or be refused, and unmarked bytes are handed back as they
 * came.
 */
#include "network/handle/compressed_content.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>
#include <snappy.h>

#include <random>
#include <string>

namespace kel {
namespace {

// The fixed seed gives the same bytes on each run, so whether they shrink cannot change from one
// run to the next.
std::string random_bytes(std::size_t size) {
    std::mt19937 engine(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(engine());
    return bytes;
}

TEST(compressed_content, compresses_from_the_threshold_when_it_shrinks) {
    struct send_case {
        const char* name;
        std::string content;
        bool compressed;
    };
    const std::vector<send_case> cases = {
        {"1499 repeated bytes", std::string(1499, 'a'), false},
        {"1500 repeated bytes", std::string(1500, 'a'), true},
        {"1500 random bytes", random_bytes(1500), false},
        {"small", "abc", false},
    };
    for (const auto& c : cases) {
        const compressed_content content(c.content.data(), c.content.size());
        EXPECT_EQ(content.compressed(), c.compressed) << c.name;
        if (!c.compressed) {
            // Comparing addresses, not contents, proves that uncompressed content is sent from the
            // caller's memory without a copy.
            EXPECT_EQ(content.to_send().data(), reinterpret_cast<const std::uint8_t*>(c.content.data())) << c.name;
            continue;
        }
        EXPECT_LT(content.to_send().size(), c.content.size()) << c.name;
        received_content back;
        ASSERT_FALSE(back.assign(content.to_send(), true, nullptr)) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), c.content) << c.name;
    }
}

TEST(compressed_content, unmarked_content_is_never_expanded) {
    // A content that is itself a valid Snappy buffer comes back unchanged.
    std::string snappy_bytes;
    snappy::Compress(std::string(100, 'z').data(), 100, &snappy_bytes);
    const shared_buffer frame = make_buffer();
    received_content back;
    ASSERT_FALSE(back.assign(slice(snappy_bytes), false, frame));
    EXPECT_EQ(back.size(), snappy_bytes.size());
    // The same address shows that nothing was copied, which is why the frame that owns the memory
    // has to be reported as `owner`.
    EXPECT_EQ(back.data(), reinterpret_cast<const std::uint8_t*>(snappy_bytes.data()));
    EXPECT_EQ(back.owner(), frame);
}

TEST(compressed_content, marked_content_that_does_not_expand_is_refused) {
    // 0xFF... announces a length of 2^35 - 1 with nothing behind it.
    const std::string huge_length = "\xff\xff\xff\xff\x7f";
    // Announces 5 bytes, then starts with a back-reference (the low two bits of 0x99 are 01)
    // although no output exists yet to copy from.
    const std::string garbage = "\x05\x99\x99";
    for (const auto& bytes : {huge_length, garbage}) {
        received_content back;
        EXPECT_EQ(back.assign(slice(bytes), true, nullptr), make_error_code(network_error::corrupted_data));
    }
}

}  // namespace
}  // namespace kel
