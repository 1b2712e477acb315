// Keccak-f[1600] on the stored (lane-complemented) state, alone and fused
// with the XOR of one input block.
//
// absorb_N XORs the first N / 64 lanes of `block` into the state and
// permutes, in one pass over the state: every read of block and state comes
// before the first write, so a block may even overlap the state. One entry
// exists for each rate the sponge has a fast path for; absorb() serves any
// other lane count. Neither state nor block needs any alignment.
#pragma once

#include "keccak/permutation_state.hpp"

#include <cstdint>

namespace kel::keccak {

// Applies Keccak-f[1600] in place.
void permute(permutation_state& state) noexcept;

// XORs `lane_count` lanes of `block` into the state, then permutes.
// REQUIRES: lane_count <= 25; `block` has 8 * lane_count bytes and does not
// begin below the state while reaching into it.
void absorb(permutation_state& state, const std::uint8_t* block, std::uint32_t lane_count) noexcept;

void absorb_576(permutation_state& state, const std::uint8_t* block) noexcept;   // 72-byte block
void absorb_832(permutation_state& state, const std::uint8_t* block) noexcept;   // 104-byte block
void absorb_1024(permutation_state& state, const std::uint8_t* block) noexcept;  // 128-byte block
void absorb_1088(permutation_state& state, const std::uint8_t* block) noexcept;  // 136-byte block
void absorb_1152(permutation_state& state, const std::uint8_t* block) noexcept;  // 144-byte block
void absorb_1344(permutation_state& state, const std::uint8_t* block) noexcept;  // 168-byte block

}  // namespace kel::keccak
