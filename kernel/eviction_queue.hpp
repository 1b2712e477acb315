// kel::kernel::eviction_queue, the identifiers of contents made resident, in
// the order the evictor drops them: oldest first.
//
// Every statement that makes a content resident pushes, so pushes must not
// queue behind one another: the queue is a row of lanes, one per thread slot
// (thread_slots.hpp), each a plain FIFO under a lock that only its own
// thread's pushes and the pops share. A pop takes the front of the next lane
// in turn. Each lane is oldest first; across lanes the order is only close to
// it, which is all eviction needs (on one thread it is exact).
//
// Thread-safe.
#pragma once

#include "core/id.hpp"
#include "kernel/thread_slots.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

namespace kel::kernel {

class eviction_queue {
public:
    void push(const id& key) {
        lane& mine = lanes_[statistics::thread_slot()].value;
        std::lock_guard<std::mutex> lock(mine.mutex);
        mine.keys.push_back(key);
    }

    // Takes an identifier out; false when every lane is empty.
    bool try_pop(id& key) {
        const std::size_t first = next_lane_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            lane& candidate = lanes_[(first + i) % lanes_.size()].value;
            std::lock_guard<std::mutex> lock(candidate.mutex);
            if (candidate.keys.empty()) continue;
            key = candidate.keys.front();
            candidate.keys.pop_front();
            return true;
        }
        return false;
    }

    // Empties every lane and gives their memory back.
    void clear() {
        for (auto& slot : lanes_) {
            std::lock_guard<std::mutex> lock(slot.value.mutex);
            std::deque<id>().swap(slot.value.keys);
        }
    }

private:
    struct lane {
        std::mutex mutex;
        std::deque<id> keys;  // guarded by mutex
    };

    std::array<statistics::padded<lane>, statistics::thread_slot_count> lanes_;
    std::atomic<std::size_t> next_lane_{0};  // where the next pop starts looking
};

}  // namespace kel::kernel
