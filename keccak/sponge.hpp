// The Keccak sponge: absorbs input of any bit length, pads it with the
// multi-rate rule pad10*1 (no SHA-3 domain bits) and squeezes any whole
// number of output bytes.
//
// A sponge is a plain value owned by one caller, as a rule on its stack; it
// allocates nothing. Input bits are numbered from the least significant bit
// of each byte, so whole bytes pass through unchanged. Only the last piece of
// input may end in a partial byte; after it, and once squeezing has begun,
// further input is refused.
#pragma once

#include "keccak/permutation_state.hpp"

#include <cstdint>

namespace kel::keccak {

// Result codes of the sponge and of the hashing interface.
enum result : int {
    success = 0,
    fail = 1,
    bad_hash_length = 2,
};

constexpr std::uint32_t permutation_bits = 1600;
constexpr std::uint32_t max_rate_bits = 1536;

struct sponge {
    alignas(32) permutation_state state;
    // While absorbing the block being gathered, while squeezing the current
    // output block.
    alignas(32) std::uint8_t queue[max_rate_bits / 8];
    std::uint32_t rate;          // bits, a multiple of 64 from 64 to 1536
    std::uint32_t capacity;      // bits, 1600 - rate
    std::uint32_t queued_bits;   // bits in `queue` not yet absorbed
    std::uint32_t hash_length;   // bits, set by init(); 0 after sponge_init()
    std::uint32_t squeezing;     // 0 while absorbing, 1 once squeezing
    std::uint32_t squeeze_bits_left;  // bits of the output block not delivered
};

// Starts an empty sponge. Refuses (fail, sponge untouched) unless
// rate + capacity = 1600 and rate is a multiple of 64 between 64 and 1536.
int sponge_init(sponge& s, std::uint32_t rate, std::uint32_t capacity) noexcept;

// Absorbs `bit_length` bits of `data`. Refuses (fail, sponge untouched) after
// a partial last byte or once squeezing has begun.
int sponge_absorb(sponge& s, const std::uint8_t* data, std::uint64_t bit_length) noexcept;

// Writes the next bit_length / 8 bytes of the output stream; pads and
// switches to squeezing on the first call. Refuses a length that is not a
// whole number of bytes (fail, after the switch).
int sponge_squeeze(sponge& s, std::uint8_t* output, std::uint64_t bit_length) noexcept;

}  // namespace kel::keccak
