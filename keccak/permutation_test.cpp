/*
 * Tests the stored-form state functions, the bare permutation and the absorb entries. Expected
 * results for the random states come from a reference permutation that works on true lanes;
 * expected_absorb converts to true lanes, computes there and converts back. The entries work in
 * place, so each test keeps or copies the starting state and gets its expectation from that. Each
 * random test seeds its own generator with a constant, so its inputs don't depend on which other
 * tests ran.
 */
#include "keccak/permutation.hpp"
#include "keccak/permutation_state.hpp"
#include "keccak/testing/reference_permutation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kel::keccak {
namespace {

using testing::random_bytes;
using testing::random_state;
using testing::to_stored;
using testing::to_true;
using testing::true_lanes;

// What absorbing `lanes` lanes of `block` must give: XOR into the true
// lanes, plain Keccak-f[1600], back to the stored form.
permutation_state expected_absorb(const permutation_state& state, const std::uint8_t* block, std::uint32_t lanes) {
    // Data is XORed into true lanes here but into stored lanes in the tested code; both agree
    // because complementing commutes with XOR. With `lanes` 0 the block is never read, so it may
    // be null.
    true_lanes a = to_true(state);
    for (std::uint32_t i = 0; i < lanes; ++i) {
        std::uint64_t data;
        // Copying bytes avoids an aligned 64-bit read, since callers pass blocks at arbitrary
        // offsets.
        std::memcpy(&data, block + 8 * i, 8);
        a[i] ^= boost::endian::little_to_native(data);
    }
    testing::reference_permutation(a);
    return to_stored(a);
}

::testing::AssertionResult same_state(const permutation_state& a, const permutation_state& b) {
    // Compares stored bytes, so a lane left in the wrong complement form fails too.
    if (std::memcmp(a.bytes, b.bytes, state_bytes) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << testing::to_hex(a.bytes, state_bytes) << "\n vs "
                                         << testing::to_hex(b.bytes, state_bytes);
}

TEST(keccak_state, initialize_overwrites_any_previous_content) {
    permutation_state state;
    // 0x5a differs from both expected values, so a byte that initialize_state missed would show
    // up.
    std::memset(state.bytes, 0x5a, state_bytes);
    initialize_state(state);
    for (std::uint32_t i = 0; i < state_bytes; ++i) {
        const std::uint32_t lane = i / 8;
        // The lanes are spelled out instead of read from complemented_lanes, so a wrong entry in
        // that table fails here. Byte 15 lies in lane 1 and must be 0xff; byte 24 lies in lane 3
        // and must be 0x00.
        const bool complemented = lane == 1 || lane == 2 || lane == 8 || lane == 12 || lane == 17 || lane == 20;
        EXPECT_EQ(state.bytes[i], complemented ? 0xff : 0x00) << "byte " << i;
    }
}

TEST(keccak_state, extract_writes_true_lanes_of_the_block_only) {
    std::mt19937_64 random(1);
    const permutation_state state = random_state(random);
    const true_lanes expected = to_true(state);
    // The counts fall on both sides of the complemented indices: 8 stops just before lane 8, 9
    // includes it and must invert it. 0 and 25 are the limits.
    for (std::uint32_t count : {0u, 1u, 2u, 8u, 9u, 12u, 13u, 17u, 18u, 20u, 21u, 24u, 25u}) {
        // The eight extra bytes leave something to check past the output even at 25 lanes, where
        // it fills bytes 0 to 199.
        std::vector<std::uint8_t> output(state_bytes + 8, 0xcc);
        const permutation_state before = state;
        extract(state, output.data(), count);
        for (std::uint32_t lane = 0; lane < count; ++lane) {
            EXPECT_EQ(boost::endian::load_little_u64(output.data() + 8 * lane), expected[lane])
                << "count " << count << " lane " << lane;
        }
        for (std::size_t i = 8 * count; i < output.size(); ++i) {
            ASSERT_EQ(output[i], 0xcc) << "count " << count << " wrote byte " << i;
        }
        EXPECT_TRUE(same_state(state, before));
    }
    std::uint8_t block_1024[128];
    std::uint8_t generic_16[128];
    extract_1024(state, block_1024);
    extract(state, generic_16, 16);
    EXPECT_EQ(std::memcmp(block_1024, generic_16, sizeof block_1024), 0);
}

TEST(keccak_permutation, zero_state_gives_the_published_known_answer) {
    permutation_state state;
    initialize_state(state);
    permute(state);
    // Lanes 1 and 2 are stored complemented, so the state must be converted before it is compared
    // with the published values.
    const true_lanes lanes = to_true(state);
    EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7u);
    EXPECT_EQ(lanes[1], 0x84D5CCF933C0478Au);
    EXPECT_EQ(lanes[2], 0xD598261EA65AA9EEu);
}

TEST(keccak_permutation, matches_the_plain_permutation_on_any_stored_state) {
    std::mt19937_64 random(2);
    for (int trial = 0; trial < 20; ++trial) {
        permutation_state state = random_state(random);
        // Zero lanes turn expected_absorb into the bare permutation.
        const permutation_state expected = expected_absorb(state, nullptr, 0);
        permute(state);
        ASSERT_TRUE(same_state(state, expected)) << "trial " << trial;
    }
}

// `lanes` must be the entry's rate divided by 64, as 1088 / 64 = 17. It sizes the random blocks,
// so too small a value would let the entry read past their end.
struct fixed_rate_entry {
    const char* name;
    void (*absorb_fixed)(permutation_state&, const std::uint8_t*, std::size_t);
    std::uint32_t lanes;
};

const fixed_rate_entry fixed_rate_entries[] = {
    {"576", absorb_576, 9},    {"832", absorb_832, 13},   {"1024", absorb_1024, 16},
    {"1088", absorb_1088, 17}, {"1152", absorb_1152, 18}, {"1344", absorb_1344, 21},
};

TEST(keccak_absorb, every_entry_matches_the_generic_entry_and_the_reference) {
    std::mt19937_64 random(3);
    for (const auto& entry : fixed_rate_entries) {
        for (int trial = 0; trial < 5; ++trial) {
            const permutation_state start = random_state(random);
            const std::vector<std::uint8_t> block = random_bytes(random, 8 * entry.lanes);
            const permutation_state expected = expected_absorb(start, block.data(), entry.lanes);

            permutation_state fixed = start;
            entry.absorb_fixed(fixed, block.data(), 1);
            EXPECT_TRUE(same_state(fixed, expected)) << entry.name;

            // Starts again from `start`, because the fixed entry has already changed its own copy.
            permutation_state generic = start;
            absorb(generic, block.data(), entry.lanes);
            EXPECT_TRUE(same_state(generic, expected)) << entry.name << " generic";
        }
    }
}

// Several blocks in one call keep the state in registers between blocks:
// each block must still be XORed in and permuted in turn, and none may be
// skipped or repeated.
TEST(keccak_absorb, every_entry_takes_several_blocks_in_one_call) {
    std::mt19937_64 random(7);
    for (const auto& entry : fixed_rate_entries) {
        // A count of 0 must leave the state bytes unchanged: the entry loads the lanes, runs no
        // rounds and stores them back.
        for (std::size_t count : {0u, 2u, 5u}) {
            const permutation_state start = random_state(random);
            const std::vector<std::uint8_t> blocks = random_bytes(random, 8 * entry.lanes * count);
            permutation_state expected = start;
            for (std::size_t b = 0; b < count; ++b) {
                // Each result is the starting state for the next block, so a skipped, repeated or
                // misplaced block changes the final state.
                expected = expected_absorb(expected, blocks.data() + 8 * entry.lanes * b, entry.lanes);
            }

            permutation_state state = start;
            entry.absorb_fixed(state, blocks.data(), count);
            EXPECT_TRUE(same_state(state, expected)) << entry.name << ", " << count << " blocks";
        }
    }
}

TEST(keccak_absorb, generic_entry_covers_every_lane_count) {
    std::mt19937_64 random(4);
    for (std::uint32_t lanes = 0; lanes <= state_lanes; ++lanes) {
        permutation_state state = random_state(random);
        // The extra byte keeps the vector from being empty when `lanes` is 0.
        const std::vector<std::uint8_t> block = random_bytes(random, 8 * lanes + 1);
        // Must come before absorb, which overwrites `state`.
        const permutation_state expected = expected_absorb(state, block.data(), lanes);
        absorb(state, block.data(), lanes);
        EXPECT_TRUE(same_state(state, expected)) << lanes << " lanes";
    }
}

TEST(keccak_absorb, block_overlapping_the_state_reads_the_bytes_as_they_stood) {
    std::mt19937_64 random(5);
    // 18 lanes take 144 bytes, so 56 is the last offset at which the block still ends inside the
    // 200-byte state.
    for (std::uint32_t offset : {0u, 8u, 56u}) {
        const permutation_state start = random_state(random);
        // Reads the block from `start`, which stays unchanged, and so fixes what the overlapping
        // calls below must see.
        const permutation_state expected = expected_absorb(start, start.bytes + offset, 18);

        permutation_state fixed = start;
        absorb_1152(fixed, fixed.bytes + offset, 1);
        EXPECT_TRUE(same_state(fixed, expected)) << "fixed, offset " << offset;

        permutation_state generic = start;
        // At offset 8, lane 0 takes its data from bytes 8 to 15 before lane 1 is written there,
        // which is why absorb must go upwards.
        absorb(generic, generic.bytes + offset, 18);
        EXPECT_TRUE(same_state(generic, expected)) << "generic, offset " << offset;
    }
}

TEST(keccak_absorb, state_and_block_at_odd_addresses) {
    std::mt19937_64 random(6);
    const permutation_state start = random_state(random);
    const std::vector<std::uint8_t> block = random_bytes(random, 136);
    const permutation_state expected = expected_absorb(start, block.data(), 17);

    // One byte of guard on each side of the state and after the block.
    std::vector<std::uint8_t> memory(1 + state_bytes + 1 + 1 + 136 + 1, 0xee);
    // The vector's storage is suitably aligned for larger types, so one byte in is an odd address;
    // permutation_state has alignment 1 and may sit there.
    auto* state = reinterpret_cast<permutation_state*>(memory.data() + 1);
    std::memcpy(state->bytes, start.bytes, state_bytes);
    // The state fills bytes 1 to 200 and its guard is byte 201; one more filler byte puts the
    // block at 203, odd again. It ends at 338, with the last guard at 339.
    std::uint8_t* odd_block = memory.data() + 1 + state_bytes + 2;
    std::memcpy(odd_block, block.data(), block.size());

    absorb_1088(*state, odd_block, 1);
    EXPECT_TRUE(same_state(*state, expected));
    EXPECT_EQ(memory[0], 0xee);
    EXPECT_EQ(memory[1 + state_bytes], 0xee);
    EXPECT_EQ(memory.back(), 0xee);
    // The input block must come through the call unchanged.
    EXPECT_EQ(std::memcmp(odd_block, block.data(), block.size()), 0);
}

}  // namespace
}  // namespace kel::keccak
