// kel::kernel::eviction_queue, the identifiers of contents made resident, in
// the order the evictor drops them: oldest first.
//
// Every statement that makes a content resident pushes, so pushes must not
// queue behind one another: the queue is a row of lanes, one per thread slot
// (thread_slots.hpp), each a FIFO under a lock that only its own thread's
// pushes and the pops share. Each push takes a number from one counter, so a
// pop can take the lane whose front is oldest of all: the order is that of
// the pushes, not a turn over the lanes (a turn would drop a content made
// resident a moment ago by a quiet thread before the old ones of a busy one).
//
// Thread-safe.
#pragma once

#include "core/id.hpp"
#include "kernel/thread_slots.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

namespace kel::kernel {

class eviction_queue {
public:
    void push(const id& key) {
        lane& mine = lanes_[statistics::thread_slot()].value;
        std::lock_guard<std::mutex> lock(mine.mutex);
        // Numbered under the lane lock, so that each lane stays ascending.
        const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
        if (mine.keys.empty()) mine.front_number.store(number, std::memory_order_relaxed);
        mine.keys.push_back({number, key});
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
            key = oldest->keys.front().key;
            oldest->keys.pop_front();
            oldest->front_number.store(oldest->keys.empty() ? no_front : oldest->keys.front().number,
                                       std::memory_order_relaxed);
            return true;
        }
    }

    // Empties every lane and gives their memory back.
    void clear() {
        for (auto& slot : lanes_) {
            std::lock_guard<std::mutex> lock(slot.value.mutex);
            std::deque<numbered_id>().swap(slot.value.keys);
            slot.value.front_number.store(no_front, std::memory_order_relaxed);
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
        std::deque<numbered_id> keys;                       // ascending number; guarded by mutex
        std::atomic<std::uint64_t> front_number{no_front};  // of keys.front(), written under mutex
    };

    std::array<statistics::padded<lane>, statistics::thread_slot_count> lanes_;
    std::atomic<std::uint64_t> next_number_{0};
};

}  // namespace kel::kernel
