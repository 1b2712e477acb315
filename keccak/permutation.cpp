#include "keccak/permutation.hpp"

#include "keccak/lanes.hpp"

#include <cstddef>
#include <cstdint>

// The round is a force-inlined function, so each entry point below compiles
// into one loop over its blocks with the lanes kept in locals throughout.
#define KEL_KECCAK_INLINE inline __attribute__((always_inline))

namespace kel::keccak {
namespace {

using lanes = lane[state_lanes];

// Rotation offsets of rho, by lane index x + 5y.
constexpr unsigned rho_offsets[state_lanes] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

template <unsigned n>
KEL_KECCAK_INLINE lane rotate_left(lane value) noexcept {
    if constexpr (n == 0) {
        return value;
    } else {
        return (value << n) | (value >> (64 - n));
    }
}

// theta, rho and pi for output lane x of row y: pi takes it from lane
// (x', y') = ((x + 3y) mod 5, x). All three are linear, so they run on the
// stored lanes unchanged.
template <unsigned x, unsigned y>
KEL_KECCAK_INLINE lane theta_rho_pi(const lanes& a, const lane (&d)[5]) noexcept {
    constexpr unsigned source_x = (x + 3 * y) % 5;
    constexpr unsigned source = source_x + 5 * x;
    return rotate_left<rho_offsets[source]>(a[source] ^ d[source_x]);
}

// chi for row y on the held values b0..b4. Which of b0..b4 arrive
// complemented differs per row, so each row has its own arrangement of AND,
// OR and a single NOT that yields the new lanes again in stored form.
template <unsigned y>
KEL_KECCAK_INLINE void chi_row(const lanes& a, const lane (&d)[5], lanes& e) noexcept {
    const lane b0 = theta_rho_pi<0, y>(a, d);
    const lane b1 = theta_rho_pi<1, y>(a, d);
    const lane b2 = theta_rho_pi<2, y>(a, d);
    const lane b3 = theta_rho_pi<3, y>(a, d);
    const lane b4 = theta_rho_pi<4, y>(a, d);
    lane* out = e + 5 * y;
    if constexpr (y == 0) {
        const lane not_b2 = ~b2;
        out[0] = b0 ^ (b1 | b2);
        out[1] = b1 ^ (not_b2 | b3);
        out[2] = b2 ^ (b3 & b4);
        out[3] = b3 ^ (b4 | b0);
        out[4] = b4 ^ (b0 & b1);
    } else if constexpr (y == 1) {
        const lane not_b4 = ~b4;
        out[0] = b0 ^ (b1 | b2);
        out[1] = b1 ^ (b2 & b3);
        out[2] = b2 ^ (b3 | not_b4);
        out[3] = b3 ^ (b4 | b0);
        out[4] = b4 ^ (b0 & b1);
    } else if constexpr (y == 2) {
        const lane not_b3 = ~b3;
        out[0] = b0 ^ (b1 | b2);
        out[1] = b1 ^ (b2 & b3);
        out[2] = b2 ^ (not_b3 & b4);
        out[3] = not_b3 ^ (b4 | b0);
        out[4] = b4 ^ (b0 & b1);
    } else if constexpr (y == 3) {
        const lane not_b3 = ~b3;
        out[0] = b0 ^ (b1 & b2);
        out[1] = b1 ^ (b2 | b3);
        out[2] = b2 ^ (not_b3 | b4);
        out[3] = not_b3 ^ (b4 & b0);
        out[4] = b4 ^ (b0 | b1);
    } else {
        const lane not_b1 = ~b1;
        out[0] = b0 ^ (not_b1 & b2);
        out[1] = not_b1 ^ (b2 | b3);
        out[2] = b2 ^ (b3 & b4);
        out[3] = b3 ^ (b4 | b0);
        out[4] = b4 ^ (b0 & b1);
    }
}

// One round from `a` into `e`, both in stored form. Columns 0 to 3 each hold
// an odd number of complemented lanes, so their parities come out
// complemented; theta, rho and pi carry such complements along unchanged, and
// the chi arrangements above are chosen for exactly the pattern that results.
KEL_KECCAK_INLINE void keccak_round(const lanes& a, lanes& e, lane round_constant) noexcept {
    lane c[5];
    c[0] = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    c[1] = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    c[2] = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    c[3] = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    c[4] = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const lane d[5] = {
        c[4] ^ rotate_left<1>(c[1]), c[0] ^ rotate_left<1>(c[2]), c[1] ^ rotate_left<1>(c[3]),
        c[2] ^ rotate_left<1>(c[4]), c[3] ^ rotate_left<1>(c[0]),
    };
    chi_row<0>(a, d, e);
    chi_row<1>(a, d, e);
    chi_row<2>(a, d, e);
    chi_row<3>(a, d, e);
    chi_row<4>(a, d, e);
    // iota; lane 0 is never complemented.
    e[0] ^= round_constant;
}

constexpr lane round_constants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// The 24 rounds, two per pass, alternating between the two lane sets so that
// the result ends up back in `a`. Two rounds are about 2 KiB of code; the 24
// written out (20 KiB per entry point) ran at two thirds of the speed in
// bench/keccak_bench, as the processor decoded them anew on every block.
KEL_KECCAK_INLINE void rounds(lanes& a) noexcept {
    lanes e;
#pragma GCC unroll 1
    for (std::uint32_t r = 0; r < 24; r += 2) {
        keccak_round(a, e, round_constants[r]);
        keccak_round(e, a, round_constants[r + 1]);
    }
}

// Loads the state once, then for each block XORs in its `block_lanes` lanes
// and permutes, and stores the state once at the end. Every block is read
// before the state is written, so a block overlapping the state reads the
// bytes as they stood at the call.
template <std::uint32_t block_lanes>
KEL_KECCAK_INLINE void absorb_blocks(permutation_state& state, const std::uint8_t* blocks,
                                     std::size_t block_count) noexcept {
    lanes a;
    for (std::uint32_t i = 0; i < state_lanes; ++i) {
        a[i] = load_lane(state.bytes, i);
    }
    for (std::size_t b = 0; b < block_count; ++b, blocks += 8 * block_lanes) {
        for (std::uint32_t i = 0; i < block_lanes; ++i) {
            a[i] ^= load_lane(blocks, i);
        }
        rounds(a);
    }
    for (std::uint32_t i = 0; i < state_lanes; ++i) {
        store_lane(state.bytes, i, a[i]);
    }
}

}  // namespace

void permute(permutation_state& state) noexcept { absorb_blocks<0>(state, nullptr, 1); }

void absorb(permutation_state& state, const std::uint8_t* block, std::uint32_t lane_count) noexcept {
    // Lane by lane upwards, each data lane read before its sum is written:
    // a block that starts inside the state still reads its original bytes.
    for (std::uint32_t i = 0; i < lane_count; ++i) {
        store_lane(state.bytes, i, load_lane(state.bytes, i) ^ load_lane(block, i));
    }
    permute(state);
}

void absorb_576(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<9>(state, blocks, block_count);
}
void absorb_832(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<13>(state, blocks, block_count);
}
void absorb_1024(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<16>(state, blocks, block_count);
}
void absorb_1088(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<17>(state, blocks, block_count);
}
void absorb_1152(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<18>(state, blocks, block_count);
}
void absorb_1344(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept {
    absorb_blocks<21>(state, blocks, block_count);
}

}  // namespace kel::keccak
