/*
 * Maps a digest length to sponge parameters and passes message bits on to the sponge functions.
 * init() stores the length in the sponge, where final() reads it back, so no other state links the
 * calls.
 */
#include "keccak/hash.hpp"

namespace kel::keccak {
namespace {

struct hash_parameters {
    int hash_bit_length;
    std::uint32_t rate;
};

// For a nonzero length the capacity is twice the digest: 256 gives 1600 - 1088 = 512.
constexpr hash_parameters parameters[] = {
    {0, 1024}, {224, 1152}, {256, 1088}, {384, 832}, {512, 576},
};

}  // namespace

int init(sponge& s, int hash_bit_length) noexcept {
    for (const hash_parameters& p : parameters) {
        if (p.hash_bit_length == hash_bit_length) {
            sponge_init(s, p.rate, permutation_bits - p.rate);
            s.hash_length = static_cast<std::uint32_t>(hash_bit_length);
            return success;
        }
    }
    return bad_hash_length;
}

int update(sponge& s, const std::uint8_t* data, std::uint64_t bit_length) noexcept {
    const std::uint32_t partial_bits = static_cast<std::uint32_t>(bit_length % 8);
    if (partial_bits == 0) {
        return sponge_absorb(s, data, bit_length);
    }
    if (const int r = sponge_absorb(s, data, bit_length - partial_bits); r != success) {
        return r;
    }
    // The interface keeps the valid bits of a last partial byte at its top;
    // the sponge numbers bits from the bottom.
    const std::uint8_t last = static_cast<std::uint8_t>(data[bit_length / 8] >> (8 - partial_bits));
    // For 12 bits of ab cd, the byte ab is absorbed first, then cd >> 4 = 0c as four bits.
    return sponge_absorb(s, &last, partial_bits);
}

int final(sponge& s, std::uint8_t* digest) noexcept {
    return sponge_squeeze(s, digest, s.hash_length);
}

}  // namespace kel::keccak
