// The Keccak hashing interface: init with a digest length, update with data
// whose length is given in bits, final into the digest.
//
// Digest lengths 224, 256, 384 and 512 give Keccak-224 .. Keccak-512 as the
// Keccak submission defines them (not SHA-3: no domain bits before the
// padding); 0 selects rate 1024 and leaves the output length to
// sponge_squeeze(). Keccak-256 of the empty input is c5d24601...5d85a470.
//
// Calling order: init, any number of updates of which only the last may have
// a bit length that is not a multiple of 8, then final. A second final
// continues the output stream. init may be called again at any time.
#pragma once

#include "keccak/sponge.hpp"

#include <cstdint>

namespace kel::keccak {

// Returns bad_hash_length, record untouched, for a length not listed above.
int init(sponge& s, int hash_bit_length) noexcept;

// Absorbs `bit_length` bits of `data`. When the length is not a multiple of
// 8, the valid bits of the last byte are its most significant ones.
int update(sponge& s, const std::uint8_t* data, std::uint64_t bit_length) noexcept;

// Writes hash_length / 8 bytes of digest to `digest`.
int final(sponge& s, std::uint8_t* digest) noexcept;

}  // namespace kel::keccak
