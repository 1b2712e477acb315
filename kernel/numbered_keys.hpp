// kel::kernel::numbered_keys, a FIFO of identifiers, each with the number of
// the push that queued it: one lane of the eviction queue.
//
// The identifiers sit in blocks of 64, each number kept as its distance from
// the number of its block's first in 4 bytes, so that a queued identifier
// costs about 36 bytes rather than the 40 of an 8-byte number beside it (an
// identifier is 8-byte aligned). A number too far from its block's first
// starts a block of its own.
//
// Not thread-safe.
#pragma once

#include "core/id.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

namespace kel::kernel {

class numbered_keys {
public:
    bool empty() const noexcept { return blocks_.empty(); }
    std::size_t size() const noexcept { return size_; }

    // REQUIRES: `number` is above the number of every identifier queued.
    void push_back(std::uint64_t number, const id& key) {
        if (blocks_.empty() || blocks_.back().end == block_keys ||
            number - blocks_.back().first > std::numeric_limits<std::uint32_t>::max()) {
            blocks_.emplace_back(number);
        }
        block& last = blocks_.back();
        last.offsets[last.end] = static_cast<std::uint32_t>(number - last.first);
        last.keys[last.end] = key;
        ++last.end;
        ++size_;
    }

    // REQUIRES (both): !empty().
    std::uint64_t front_number() const noexcept { return blocks_.front().number(blocks_.front().begin); }
    id pop_front() {
        block& first = blocks_.front();
        const id key = first.keys[first.begin++];
        --size_;
        if (first.begin == first.end) blocks_.pop_front();
        return key;
    }

    // Calls each(number, key) for every queued identifier, oldest first.
    template <typename Each>
    void for_each(Each each) const {
        for (const block& b : blocks_) {
            for (std::uint32_t i = b.begin; i < b.end; ++i) each(b.number(i), b.keys[i]);
        }
    }

    // Keeps, in their order, the identifiers for which keep(number, key)
    // holds, packed into as few blocks as they need; returns how many went.
    template <typename Keep>
    std::size_t keep_if(Keep keep) {
        numbered_keys kept;
        for_each([&](std::uint64_t number, const id& key) {
            if (keep(number, key)) kept.push_back(number, key);
        });
        const std::size_t gone = size_ - kept.size_;
        *this = std::move(kept);
        return gone;
    }

    // Empties the queue and gives its memory back.
    void clear() {
        blocks_ = std::deque<block>();
        size_ = 0;
    }

private:
    static constexpr std::uint32_t block_keys = 64;

    struct block {
        explicit block(std::uint64_t first_number) : first(first_number) {}
        std::uint64_t number(std::uint32_t i) const noexcept { return first + offsets[i]; }

        std::uint64_t first;  // the number the offsets count from
        std::uint32_t begin = 0;  // the ones before it were popped
        std::uint32_t end = 0;
        std::array<std::uint32_t, block_keys> offsets;
        std::array<id, block_keys> keys;
    };

    std::deque<block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace kel::kernel
