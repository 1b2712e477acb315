// kel::kernel::eviction_queue, the identifiers of contents made resident, in
// the order the evictor drops them: oldest first.
//
// Every statement that makes a content resident pushes, so pushes must not
// queue behind one another: the queue is a row of lanes, one per thread slot
// (thread_slots.hpp), each a FIFO (numbered_keys.hpp) under a lock that only
// its own thread's pushes and the pops share. Each push takes a number from
// one counter, so a pop can take the lane whose front is oldest of all: the
// order is that of the pushes, not a turn over the lanes (a turn would drop a
// content made resident a moment ago by a quiet thread before the old ones of
// a busy one).
//
// Only a content that becomes resident is queued, but a content dropped by
// anything but a pop (its entry removed, or rewritten without keeping it)
// leaves its identifier behind, and the entry may be queued again when it
// becomes resident again. drop_stale takes such leftovers out, so that the
// queue stays bounded by the resident entries rather than by the writes.
//
// Thread-safe.
#pragma once

#include "core/id.hpp"
#include "kernel/id_hash.hpp"
#include "kernel/numbered_keys.hpp"
#include "kernel/thread_slots.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace kel::kernel {

class eviction_queue {
public:
    void push(const id& key) {
        lane& mine = lanes_[statistics::thread_slot()].value;
        std::lock_guard<std::mutex> lock(mine.mutex);
        // Numbered under the lane lock, so that each lane stays ascending.
        const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
        const bool was_empty = mine.keys.empty();
        // A push that fails to allocate leaves the lane as it was: a front
        // number without a front would send pops round for ever.
        mine.keys.push_back(number, key);
        if (was_empty) mine.front_number.store(number, std::memory_order_relaxed);
        length_.fetch_add(1, std::memory_order_relaxed);
    }

    // The number of queued identifiers, leftovers included.
    std::uint64_t length() const noexcept { return length_.load(std::memory_order_relaxed); }

    // Counts a content dropped other than by a pop: its identifier is left
    // behind. Cheap, so that the check below costs a statement two loads.
    void note_leftover() noexcept { leftovers_.fetch_add(1, std::memory_order_relaxed); }
    // True once the leftovers noted since the last drop_stale are more than a
    // few and half the queue.
    bool worth_dropping_stale() const noexcept {
        const std::uint64_t leftovers = leftovers_.load(std::memory_order_relaxed);
        return leftovers > 16 && 2 * leftovers >= length();
    }

    // Takes out the oldest identifier; false when every lane is empty.
    bool try_pop(id& key) {
        for (;;) {
            lane* oldest = nullptr;
            std::uint64_t least = no_front;
            for (auto& slot : lanes_) {
                const std::uint64_t front = slot.value.front_number.load(std::memory_order_relaxed);
                if (front < least) {
                    least = front;
                    oldest = &slot.value;
                }
            }
            if (oldest == nullptr) return false;
            std::lock_guard<std::mutex> lock(oldest->mutex);
            // Another pop may have emptied the lane since.
            if (oldest->keys.empty()) continue;
            key = oldest->keys.pop_front();
            length_.fetch_sub(1, std::memory_order_relaxed);
            oldest->front_number.store(oldest->keys.empty() ? no_front : oldest->keys.front_number(),
                                       std::memory_order_relaxed);
            return true;
        }
    }

    // Empties every lane and gives their memory back.
    void clear() {
        for (auto& slot : lanes_) {
            std::lock_guard<std::mutex> lock(slot.value.mutex);
            length_.fetch_sub(slot.value.keys.size(), std::memory_order_relaxed);
            slot.value.keys.clear();
            slot.value.front_number.store(no_front, std::memory_order_relaxed);
        }
    }

    // Keeps, for each identifier for which `resident(key)` holds, its latest
    // push only, and drops every other identifier; the order of what stays
    // is unchanged. The lanes stay in place while it decides, so pops go on
    // and find every identifier still queued: an evictor that met an empty
    // queue while the cache is over its limits would give up, or drop every
    // resident content. `resident` runs with no lane locked, so it may wait
    // for a statement that pushes meanwhile; a push made meanwhile stays
    // queued. One drop at a time: a call made while another runs returns at
    // once.
    template <typename Resident>
    void drop_stale(Resident resident) {
        bool expected = false;
        if (!dropping_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
        // The turn ends however the drop does: the copy of the queue it
        // decides on may fail to allocate, and the next drop must still run.
        struct drop_turn {
            std::atomic<bool>& dropping;
            ~drop_turn() { dropping.store(false, std::memory_order_release); }
        } turn{dropping_};
        leftovers_.store(0, std::memory_order_relaxed);
        const std::vector<std::uint64_t> stale = stale_numbers(queued_newest_first(), resident);
        for (auto& slot : lanes_) {
            lane& each = slot.value;
            std::lock_guard<std::mutex> lock(each.mutex);
            // A push popped meanwhile is simply not found.
            const std::size_t gone = each.keys.keep_if([&](std::uint64_t number, const id&) {
                return !std::binary_search(stale.begin(), stale.end(), number);
            });
            length_.fetch_sub(gone, std::memory_order_relaxed);
            each.front_number.store(each.keys.empty() ? no_front : each.keys.front_number(),
                                    std::memory_order_relaxed);
        }
    }

private:
    static constexpr std::uint64_t no_front = std::numeric_limits<std::uint64_t>::max();

    struct numbered_id {
        std::uint64_t number;  // the push's place in the order of all pushes
        id key;
    };

    struct lane {
        std::mutex mutex;
        numbered_keys keys;                                 // ascending number; guarded by mutex
        std::atomic<std::uint64_t> front_number{no_front};  // of keys' front, written under mutex
    };

    // A copy of every queued push, newest first.
    std::vector<numbered_id> queued_newest_first() {
        std::vector<numbered_id> all;
        for (auto& slot : lanes_) {
            std::lock_guard<std::mutex> lock(slot.value.mutex);
            slot.value.keys.for_each([&](std::uint64_t number, const id& key) { all.push_back({number, key}); });
        }
        std::sort(all.begin(), all.end(),
                  [](const numbered_id& a, const numbered_id& b) { return a.number > b.number; });
        return all;
    }

    // The numbers, ascending, of the pushes among `queued` (newest first)
    // other than the latest push of each resident identifier.
    template <typename Resident>
    static std::vector<std::uint64_t> stale_numbers(const std::vector<numbered_id>& queued, Resident& resident) {
        std::unordered_set<id, id_hash, id_equal> seen;
        std::vector<std::uint64_t> stale;
        for (const numbered_id& push : queued) {
            if (!seen.insert(push.key).second || !resident(push.key)) stale.push_back(push.number);
        }
        std::sort(stale.begin(), stale.end());
        return stale;
    }

    std::array<statistics::padded<lane>, statistics::thread_slot_count> lanes_;
    // Beside next_number_, which every push changes already.
    std::atomic<std::uint64_t> next_number_{0};
    std::atomic<std::uint64_t> length_{0};
    std::atomic<std::uint64_t> leftovers_{0};
    std::atomic<bool> dropping_{false};
};

}  // namespace kel::kernel
