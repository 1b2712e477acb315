// Helpers shared by the keccak tests: a plain Keccak-f[1600] on true lane
// values to check the lane-complemented code against, and conversions
// between the stored form and true lanes.
#pragma once

#include "keccak/permutation_state.hpp"

#include <boost/endian/conversion.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kel::keccak::testing {

using true_lanes = std::array<std::uint64_t, 25>;

// Lanes whose stored form is the bitwise inverse of their value, numbered x + 5 * y. to_stored()
// and to_true() both go by this set, so it must match the lanes the code under test keeps
// inverted.
constexpr bool complemented(int index) {
    return index == 1 || index == 2 || index == 8 || index == 12 || index == 17 || index == 20;
}

// Takes n from 0 to 63. Zero needs its own case because a shift by 64 is undefined, and lane 0
// does rotate by 0.
inline std::uint64_t rol(std::uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline std::uint64_t& at(true_lanes& a, int x, int y) { return a[x + 5 * y]; }

// Round constants and rotation offsets are derived here the way the Keccak
// reference derives them (the LFSR and the (t+1)(t+2)/2 walk), so that the
// check does not share its constants with the code under test.
inline void reference_permutation(true_lanes& a) {
    unsigned offsets[25] = {};
    // Visits the 24 lanes other than (0, 0), whose offset stays 0. From (1, 0) with offset 1 the
    // walk goes to (0, 2), index 10, with offset 3.
    for (int t = 0, x = 1, y = 0; t < 24; ++t) {
        offsets[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int next_y = (2 * x + 3 * y) % 5;
        x = y;
        y = next_y;
    }
    std::uint8_t lfsr = 1;
    for (int round = 0; round < 24; ++round) {
        // All five column parities are taken before a lane changes, since each d mixes the old
        // parities of two neighbouring columns.
        std::uint64_t c[5];
        for (int x = 0; x < 5; ++x) {
            c[x] = at(a, x, 0) ^ at(a, x, 1) ^ at(a, x, 2) ^ at(a, x, 3) ^ at(a, x, 4);
        }
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
            for (int y = 0; y < 5; ++y) {
                at(a, x, y) ^= d;
            }
        }
        // Rotated lanes go to a second array, so no lane is overwritten before it has been moved,
        // and the row step below reads unmodified neighbours.
        true_lanes b{};
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y) {
                at(b, y, (2 * x + 3 * y) % 5) = rol(at(a, x, y), offsets[x + 5 * y]);
            }
        }
        for (int x = 0; x < 5; ++x) {
            for (int y = 0; y < 5; ++y) {
                at(a, x, y) = at(b, x, y) ^ (~at(b, (x + 1) % 5, y) & at(b, (x + 2) % 5, y));
            }
        }
        // Step j decides bit 2^j - 1 of the round constant, and the register carries over between
        // rounds. In round 0 it runs 1, 2, 4 up to 64, so only bit 0 is set and the constant is 1.
        for (int j = 0; j < 7; ++j) {
            if (lfsr & 1) {
                a[0] ^= std::uint64_t{1} << ((1u << j) - 1);
            }
            lfsr = static_cast<std::uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : lfsr << 1);
        }
    }
}

// Inverse of to_true(). Lanes are written little-endian whatever the host's byte order.
inline permutation_state to_stored(const true_lanes& lanes) {
    permutation_state state;
    for (int i = 0; i < 25; ++i) {
        boost::endian::store_little_u64(state.bytes + 8 * i, complemented(i) ? ~lanes[i] : lanes[i]);
    }
    return state;
}

inline true_lanes to_true(const permutation_state& state) {
    true_lanes lanes;
    for (int i = 0; i < 25; ++i) {
        const std::uint64_t stored = boost::endian::load_little_u64(state.bytes + 8 * i);
        lanes[i] = complemented(i) ? ~stored : stored;
    }
    return lanes;
}

// Every bit pattern is a valid stored state, so the bytes are filled without regard to inverted
// lanes.
inline permutation_state random_state(std::mt19937_64& random) {
    permutation_state state;
    for (int i = 0; i < 25; ++i) {
        boost::endian::store_little_u64(state.bytes + 8 * i, random());
    }
    return state;
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& random, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

inline std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    // Two digits and the terminating null that snprintf writes.
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace kel::keccak::testing
