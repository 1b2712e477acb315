#include "keccak/sponge.hpp"

#include "keccak/permutation.hpp"

#include <algorithm>
#include <cstring>

namespace kel::keccak {
namespace {

// For each of `count` consecutive blocks of rate / 8 bytes, XORs it into the
// state and permutes, through the fused entry for the rate when there is one.
void absorb_blocks(sponge& s, const std::uint8_t* blocks, std::uint64_t count) noexcept {
    switch (s.rate) {
    case 576: absorb_576(s.state, blocks, count); return;
    case 832: absorb_832(s.state, blocks, count); return;
    case 1024: absorb_1024(s.state, blocks, count); return;
    case 1088: absorb_1088(s.state, blocks, count); return;
    case 1152: absorb_1152(s.state, blocks, count); return;
    case 1344: absorb_1344(s.state, blocks, count); return;
    default:
        for (std::uint64_t b = 0; b < count; ++b, blocks += s.rate / 8) {
            absorb(s.state, blocks, s.rate / 64);
        }
        return;
    }
}

// Puts the next output block into the queue.
void extract_block(sponge& s) noexcept {
    if (s.rate == 1024) {
        extract_1024(s.state, s.queue);
    } else {
        extract(s.state, s.queue, s.rate / 64);
    }
}

void set_queue_bit(sponge& s, std::uint32_t bit) noexcept {
    s.queue[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

void sponge_absorb_queued_block(sponge& s) noexcept {
    absorb_blocks(s, s.queue, 1);
    s.queued_bits = 0;
}

// pad10*1, then the first output block.
void sponge_finish_absorbing(sponge& s) noexcept {
    const std::uint32_t rate_bytes = s.rate / 8;
    const std::uint32_t q = s.queued_bits;
    if (q + 1 == s.rate) {
        // One bit of room: the first pad bit closes this block, the last
        // one stands alone in the next.
        set_queue_bit(s, q);
        sponge_absorb_queued_block(s);
        std::memset(s.queue, 0, rate_bytes);
    } else {
        const std::uint32_t used_bytes = (q + 7) / 8;
        std::memset(s.queue + used_bytes, 0, rate_bytes - used_bytes);
        set_queue_bit(s, q);
    }
    set_queue_bit(s, s.rate - 1);
    sponge_absorb_queued_block(s);
    extract_block(s);
    s.squeeze_bits_left = s.rate;
    s.squeezing = 1;
}

}  // namespace

int sponge_init(sponge& s, std::uint32_t rate, std::uint32_t capacity) noexcept {
    if (rate + capacity != permutation_bits || rate == 0 || rate > max_rate_bits || rate % 64 != 0) {
        return fail;
    }
    s.rate = rate;
    s.capacity = capacity;
    s.hash_length = 0;
    initialize_state(s.state);
    std::memset(s.queue, 0, sizeof s.queue);
    s.queued_bits = 0;
    s.squeezing = 0;
    s.squeeze_bits_left = 0;
    return success;
}

int sponge_absorb(sponge& s, const std::uint8_t* data, std::uint64_t bit_length) noexcept {
    if (s.queued_bits % 8 != 0 || s.squeezing != 0) {
        return fail;
    }
    const std::uint64_t n = bit_length;
    std::uint64_t i = 0;
    while (i < n) {
        if (s.queued_bits == 0 && n >= s.rate && i <= n - s.rate) {
            // Whole blocks go to the permutation straight from the caller's
            // data, without a copy through the queue.
            const std::uint64_t blocks = (n - i) / s.rate;
            absorb_blocks(s, data + i / 8, blocks);
            i += blocks * s.rate;
            continue;
        }
        // The room in the queue is whole bytes, so only the very end of the
        // data can leave a partial byte.
        const std::uint64_t piece = std::min<std::uint64_t>(n - i, s.rate - s.queued_bits);
        const std::uint64_t whole_bytes = piece / 8;
        const std::uint32_t partial_bits = static_cast<std::uint32_t>(piece % 8);
        std::memcpy(s.queue + s.queued_bits / 8, data + i / 8, whole_bytes);
        s.queued_bits += static_cast<std::uint32_t>(whole_bytes * 8);
        i += whole_bytes * 8;
        if (s.queued_bits == s.rate) {
            sponge_absorb_queued_block(s);
        }
        if (partial_bits > 0) {
            s.queue[s.queued_bits / 8] = data[i / 8] & static_cast<std::uint8_t>((1u << partial_bits) - 1);
            s.queued_bits += partial_bits;
            i += partial_bits;
        }
    }
    return success;
}

int sponge_squeeze(sponge& s, std::uint8_t* output, std::uint64_t bit_length) noexcept {
    if (s.squeezing == 0) {
        sponge_finish_absorbing(s);
    }
    if (bit_length % 8 != 0) {
        return fail;
    }
    std::uint64_t i = 0;
    while (i < bit_length) {
        if (s.squeeze_bits_left == 0) {
            permute(s.state);
            extract_block(s);
            s.squeeze_bits_left = s.rate;
        }
        const std::uint64_t piece = std::min<std::uint64_t>(s.squeeze_bits_left, bit_length - i);
        std::memcpy(output + i / 8, s.queue + (s.rate - s.squeeze_bits_left) / 8, piece / 8);
        s.squeeze_bits_left -= static_cast<std::uint32_t>(piece);
        i += piece;
    }
    return success;
}

}  // namespace kel::keccak
