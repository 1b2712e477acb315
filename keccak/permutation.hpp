// Keccak-f[1600] on the stored (lane-complemented) state, alone and fused
// with the XOR of input blocks.
//
// absorb_N takes consecutive blocks of N / 64 lanes; for each it XORs the
// block into the state and permutes. The state is loaded once and stored once
// after the last block has been read, so a block may even overlap the state
// (it reads the bytes as they stood at the call). One entry exists for each
// rate the sponge has a fast path for; absorb() serves one block of any other
// lane count. Neither state nor blocks need any alignment.
#pragma once

#include "keccak/permutation_state.hpp"

#include <cstddef>
#include <cstdint>

namespace kel::keccak {

// Applies Keccak-f[1600] in place.
void permute(permutation_state& state) noexcept;

// XORs `lane_count` lanes of `block` into the state, then permutes.
// REQUIRES: lane_count <= 25; `block` has 8 * lane_count bytes and does not
// begin below the state while reaching into it.
void absorb(permutation_state& state, const std::uint8_t* block, std::uint32_t lane_count) noexcept;

// REQUIRES: `blocks` has block_count blocks of the entry's size (72, 104,
// 128, 136, 144 and 168 bytes).
void absorb_576(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;
void absorb_832(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;
void absorb_1024(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;
void absorb_1088(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;
void absorb_1152(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;
void absorb_1344(permutation_state& state, const std::uint8_t* blocks, std::size_t block_count) noexcept;

}  // namespace kel::keccak
