// kel::kernel::numbered_keys, a FIFO of identifiers, each with the number of
// the push that queued it: one lane of the eviction queue.
//
// The identifiers sit in blocks of 32, each number kept as its distance from
// the number of its block's first in 4 bytes, so that a queued identifier
// costs about 37 bytes where a pair of an 8-byte number and the identifier
// (8-byte aligned) costs 40 and more. A number too far from its block's
// first starts a block of its own.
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
        if (blocks_.empty() || blocks_.back().end == block_keys || too_far(number, blocks_.back().first)) {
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
    // Packs in place and allocates nothing: the blocks written never run
    // ahead of the one read, as its identifiers fit one block anyway.
    template <typename Keep>
    std::size_t keep_if(Keep keep) noexcept {
        std::size_t kept = 0;
        auto out = blocks_.begin();
        std::uint32_t out_end = 0;
        std::uint64_t out_first = 0;  // written to *out when it closes: *out may be the block read
        const auto close = [&] {
            out->first = out_first;
            out->begin = 0;
            out->end = out_end;
            ++out;
            out_end = 0;
        };
        for (auto in = blocks_.begin(); in != blocks_.end(); ++in) {
            const std::uint64_t in_first = in->first;
            for (std::uint32_t i = in->begin, in_end = in->end; i < in_end; ++i) {
                const std::uint64_t number = in_first + in->offsets[i];
                const id key = in->keys[i];
                if (!keep(number, key)) continue;
                if (out_end == block_keys || (out_end > 0 && too_far(number, out_first))) close();
                if (out_end == 0) out_first = number;
                out->offsets[out_end] = static_cast<std::uint32_t>(number - out_first);
                out->keys[out_end++] = key;
                ++kept;
            }
        }
        if (out_end > 0) close();
        blocks_.erase(out, blocks_.end());
        const std::size_t gone = size_ - kept;
        size_ = kept;
        return gone;
    }

    // Empties the queue and gives its memory back (what shrinking cannot
    // get stays until the next clear).
    void clear() noexcept {
        blocks_.clear();
        blocks_.shrink_to_fit();
        size_ = 0;
    }

private:
    static constexpr std::uint32_t block_keys = 32;

    // Whether `number` is beyond what 4 bytes count from a block's `first`.
    static bool too_far(std::uint64_t number, std::uint64_t first) noexcept {
        return number - first > std::numeric_limits<std::uint32_t>::max();
    }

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
