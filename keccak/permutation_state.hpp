// The Keccak-f[1600] state as the permutation layer keeps it.
//
// 25 lanes of 64 bits; lane (x, y) has index x + 5y and sits at bytes 8i to
// 8i + 7, least significant byte first. Lanes 1, 2, 8, 12, 17 and 20 are held
// complemented: with that "lane complementing" chi needs one NOT per row
// instead of five. Input data is XORed into the stored lanes as it is, since
// complementing commutes with XOR; only initialize_state and the extract
// functions convert between stored and true lane values.
//
// None of these functions allocates, fails or checks its arguments; the
// sponge keeps the limits stated below by construction.
#pragma once

#include <cstdint>

namespace kel::keccak {

constexpr std::uint32_t state_lanes = 25;
constexpr std::uint32_t state_bytes = 8 * state_lanes;

// Alignment 1 on purpose: every operation works on a state at any address.
struct permutation_state {
    std::uint8_t bytes[state_bytes];
};

// Sets `state` to the stored form of the all-zero state, whatever it held.
void initialize_state(permutation_state& state) noexcept;

// Writes the true values of lanes 0 .. lane_count - 1 to `output`.
// REQUIRES: lane_count <= 25; `output` has 8 * lane_count bytes and does not
// overlap `state`. Bytes of `output` past the block are left alone.
void extract(const permutation_state& state, std::uint8_t* output, std::uint32_t lane_count) noexcept;

// extract() with lane_count 16, the output block of the 1024-bit rate.
void extract_1024(const permutation_state& state, std::uint8_t* output) noexcept;

}  // namespace kel::keccak
