// Lane access shared by the permutation layer (private to keccak/).
#pragma once

#include <boost/endian/conversion.hpp>

#include <array>
#include <cstdint>

namespace kel::keccak {

using lane = std::uint64_t;

// The lanes held complemented in the stored form, in ascending order.
constexpr std::array<std::uint32_t, 6> complemented_lanes = {1, 2, 8, 12, 17, 20};

// Lane `index` of a little-endian block at any address.
inline lane load_lane(const std::uint8_t* block, std::uint32_t index) noexcept {
    return boost::endian::load_little_u64(block + 8 * index);
}

inline void store_lane(std::uint8_t* block, std::uint32_t index, lane value) noexcept {
    boost::endian::store_little_u64(block + 8 * index, value);
}

}  // namespace kel::keccak
