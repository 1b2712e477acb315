/*
 * Sets up the state and reads it out, the two places where true lane values and the stored form
 * meet.
 */
#include "keccak/permutation_state.hpp"

#include "keccak/lanes.hpp"

#include <cstring>

namespace kel::keccak {

void initialize_state(permutation_state& state) noexcept {
    std::memset(state.bytes, 0, sizeof state.bytes);
    for (std::uint32_t index : complemented_lanes) {
        std::memset(state.bytes + 8 * index, 0xff, 8);
    }
}

void extract(const permutation_state& state, std::uint8_t* output, std::uint32_t lane_count) noexcept {
    std::memcpy(output, state.bytes, 8 * std::size_t{lane_count});
    for (std::uint32_t index : complemented_lanes) {
        // The indices ascend, so the first one past the block ends the loop: for 16 lanes, 17
        // does.
        if (index >= lane_count) {
            break;
        }
        store_lane(output, index, ~load_lane(output, index));
    }
}

void extract_1024(const permutation_state& state, std::uint8_t* output) noexcept {
    extract(state, output, 16);
}

}  // namespace kel::keccak
