#include "keccak/hash.hpp"
#include "keccak/permutation.hpp"
#include "keccak/testing/reference_permutation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kel::keccak {
namespace {

using testing::to_hex;

// The output of a sponge of `rate` bits over the empty message, computed
// apart from the code under test: pad10*1 fills one block, and each output
// block is the first `rate` bits of the state, permuted between blocks by the
// reference permutation.
std::string reference_squeeze_of_empty_input(unsigned rate, std::size_t bytes) {
    const std::size_t block = rate / 8;
    testing::true_lanes lanes{};
    const auto byte_at = [&](std::size_t i) -> std::uint8_t {
        return static_cast<std::uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
    };
    lanes[0] ^= 0x01;
    lanes[(block - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((block - 1) % 8));
    std::vector<std::uint8_t> output;
    while (output.size() < bytes) {
        testing::reference_permutation(lanes);
        for (std::size_t i = 0; i < block && output.size() < bytes; ++i) output.push_back(byte_at(i));
    }
    return to_hex(output.data(), output.size());
}

std::string digest_hex(int hash_bits, const std::uint8_t* data, std::uint64_t bit_length) {
    sponge s;
    EXPECT_EQ(init(s, hash_bits), success);
    EXPECT_EQ(update(s, data, bit_length), success);
    std::uint8_t digest[64];
    EXPECT_EQ(final(s, digest), success);
    return to_hex(digest, static_cast<std::size_t>(hash_bits / 8));
}

std::string digest_hex(int hash_bits, const std::string& message) {
    return digest_hex(hash_bits, reinterpret_cast<const std::uint8_t*>(message.data()), message.size() * 8);
}

// Keccak-256 of a message already padded by hand into whole 136-byte blocks.
std::string keccak256_of_blocks(const std::vector<std::uint8_t>& padded_message) {
    permutation_state state;
    initialize_state(state);
    absorb_1088(state, padded_message.data(), padded_message.size() / 136);
    std::uint8_t output[136];
    extract(state, output, 17);
    return to_hex(output, 32);
}

TEST(keccak_hash, empty_input_gives_the_published_digests) {
    struct known_answer {
        int hash_bits;
        const char* digest;
    };
    const known_answer answers[] = {
        {224, "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
        {256, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {384, "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b515911957ff"},
        {512,
         "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091ef2769"
         "fb160cdab33d3670680e"},
    };
    for (const auto& a : answers) {
        EXPECT_EQ(digest_hex(a.hash_bits, ""), a.digest) << a.hash_bits;
    }
    EXPECT_EQ(digest_hex(256, "abc"), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(keccak_hash, any_split_into_updates_gives_the_same_digest) {
    std::mt19937_64 random(7);
    const std::vector<std::uint8_t> message = testing::random_bytes(random, 3 * 136 + 17);
    const std::string whole = digest_hex(256, message.data(), message.size() * 8);
    const std::size_t cuts[] = {0, 1, 7, 8, 135, 136, 137, 271, 272, 273, 408, message.size()};
    for (std::size_t first : cuts) {
        for (std::size_t second : cuts) {
            if (second < first) {
                continue;
            }
            sponge s;
            init(s, 256);
            ASSERT_EQ(update(s, message.data(), first * 8), success);
            ASSERT_EQ(update(s, message.data() + first, (second - first) * 8), success);
            ASSERT_EQ(update(s, message.data() + second, (message.size() - second) * 8), success);
            std::uint8_t digest[32];
            final(s, digest);
            EXPECT_EQ(to_hex(digest, 32), whole) << "cuts at " << first << " and " << second;
        }
    }
}

TEST(keccak_hash, padding_at_the_edges_of_the_block) {
    struct padding_case {
        const char* name;
        std::uint64_t message_bits;  // of a message of 0x5c bytes, last byte maybe partial
        std::vector<std::pair<std::size_t, std::uint8_t>> pad;  // bytes of the padded block
        std::size_t padded_size;
    };
    // 135 bytes leave one byte of room: pad byte 0x81. 136 bytes fill the
    // block: padding gets a block of its own. 1087 bits leave one bit: the
    // first pad bit closes the block and the last stands alone in the next.
    const padding_case cases[] = {
        {"135 bytes", 135 * 8, {{135, 0x81}}, 136},
        {"136 bytes", 136 * 8, {{136, 0x01}, {271, 0x80}}, 272},
        {"1087 bits", 1087, {{135, 0x80}, {271, 0x80}}, 272},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> message((c.message_bits + 7) / 8, 0x5c);
        std::vector<std::uint8_t> padded(c.padded_size, 0);
        std::memcpy(padded.data(), message.data(), c.message_bits / 8);
        if (c.message_bits % 8 != 0) {
            // The interface takes a partial byte's valid bits from its top;
            // the sponge holds them at the bottom.
            padded[c.message_bits / 8] = static_cast<std::uint8_t>(0x5c >> (8 - c.message_bits % 8));
        }
        for (const auto& [index, bits] : c.pad) {
            padded[index] |= bits;
        }
        EXPECT_EQ(digest_hex(256, message.data(), c.message_bits), keccak256_of_blocks(padded)) << c.name;
    }
}

TEST(keccak_hash, four_bits_take_the_top_of_the_byte) {
    const std::uint8_t a0 = 0xa0;
    std::vector<std::uint8_t> padded(136, 0);
    padded[0] = 0x1a;  // 0x0a, then the first pad bit at bit 4
    padded[135] = 0x80;
    EXPECT_EQ(digest_hex(256, &a0, 4), keccak256_of_blocks(padded));
}

TEST(keccak_hash, calls_out_of_order_are_refused) {
    const std::uint8_t data[2] = {0xab, 0xcd};
    sponge s;
    EXPECT_EQ(init(s, 200), bad_hash_length);

    init(s, 256);
    EXPECT_EQ(update(s, data, 0), success);
    EXPECT_EQ(update(s, data, 12), success);
    EXPECT_EQ(update(s, data, 8), fail);
    std::uint8_t digest[32];
    final(s, digest);
    EXPECT_EQ(to_hex(digest, 32), digest_hex(256, data, 12));
    EXPECT_EQ(update(s, data, 8), fail);
}

TEST(keccak_hash, further_output_continues_the_stream) {
    sponge s;
    init(s, 256);
    std::uint8_t first[32];
    std::uint8_t second[32];
    final(s, first);
    EXPECT_EQ(final(s, second), success);

    sponge stream;
    init(stream, 256);
    std::uint8_t expected[64];
    EXPECT_EQ(sponge_squeeze(stream, expected, 64 * 8), success);
    EXPECT_EQ(to_hex(first, 32), to_hex(expected, 32));
    EXPECT_EQ(to_hex(second, 32), to_hex(expected + 32, 32));
    EXPECT_EQ(sponge_squeeze(stream, expected, 4), fail);

    // Hash length 0: final writes nothing, squeezing crosses output blocks.
    sponge open_length;
    EXPECT_EQ(init(open_length, 0), success);
    std::uint8_t untouched = 0x77;
    EXPECT_EQ(final(open_length, &untouched), success);
    EXPECT_EQ(untouched, 0x77);
    std::vector<std::uint8_t> long_output(300);
    EXPECT_EQ(sponge_squeeze(open_length, long_output.data(), long_output.size() * 8), success);
    EXPECT_EQ(to_hex(long_output.data(), long_output.size()), reference_squeeze_of_empty_input(1024, 300));
}

TEST(keccak_sponge, init_accepts_only_valid_rates) {
    struct rate_case {
        std::uint32_t rate;
        std::uint32_t capacity;
        int result;
    };
    const rate_case cases[] = {
        {1088, 512, success}, {64, 1536, success}, {1536, 64, success}, {0, 1600, fail},
        {1600, 0, fail},      {1000, 600, fail},   {1088, 500, fail},
    };
    for (const auto& c : cases) {
        sponge s;
        s.rate = 7;
        EXPECT_EQ(sponge_init(s, c.rate, c.capacity), c.result) << c.rate << "/" << c.capacity;
        EXPECT_EQ(s.rate, c.result == success ? c.rate : 7u);
    }
}

TEST(keccak_sponge, rates_without_a_fused_entry_agree_with_a_hand_padded_block) {
    // Rate 64 (one lane) goes through the generic entry: "ab" pads to one block.
    sponge s;
    ASSERT_EQ(sponge_init(s, 64, 1536), success);
    const std::uint8_t message[2] = {'a', 'b'};
    sponge_absorb(s, message, 16);
    std::uint8_t output[8];
    sponge_squeeze(s, output, 64);

    permutation_state state;
    initialize_state(state);
    const std::uint8_t block[8] = {'a', 'b', 0x01, 0, 0, 0, 0, 0x80};
    absorb(state, block, 1);
    std::uint8_t expected[8];
    extract(state, expected, 1);
    EXPECT_EQ(to_hex(output, 8), to_hex(expected, 8));
}

}  // namespace
}  // namespace kel::keccak
