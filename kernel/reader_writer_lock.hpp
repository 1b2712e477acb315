// kel::kernel::reader_writer_lock, the cache lock: statements take it as
// readers on every call, whole-cache operations (start, stop, remove_all,
// evict_all, find_range) as writers, rarely.
//
// Readers announce themselves in one of many cache-line-sized slots (each
// thread keeps its slot), so that readers on different threads never write
// the same line and never queue behind each other: a reader pays one atomic
// increment and decrement of its own slot. A writer raises its flag, then
// waits until every slot is empty; readers that see the flag step back and
// wait for it to fall. Writers exclude each other through a mutex.
//
// Not recursive: a thread holding the lock must not take it again (a writer
// waiting in between would deadlock both).
#pragma once

#include "kernel/thread_slots.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kel::kernel {

class reader_writer_lock {
public:
    reader_writer_lock() = default;
    reader_writer_lock(const reader_writer_lock&) = delete;
    reader_writer_lock& operator=(const reader_writer_lock&) = delete;

    void lock_shared() noexcept {
        std::atomic<std::uint64_t>& readers = slots_[statistics::thread_slot()].value;
        for (;;) {
            // The increment and the flag test are sequentially consistent, as
            // are the writer's flag store and slot reads: one of the two sees
            // the other.
            readers.fetch_add(1);
            if (!writer_.load()) return;
            readers.fetch_sub(1);
            while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
        }
    }

    void unlock_shared() noexcept {
        slots_[statistics::thread_slot()].value.fetch_sub(1, std::memory_order_release);
    }

    void lock() {
        writers_.lock();
        writer_.store(true);
        for (const auto& slot : slots_) {
            while (slot.value.load() != 0) std::this_thread::yield();
        }
    }

    void unlock() noexcept {
        writer_.store(false, std::memory_order_release);
        writers_.unlock();
    }

private:
    // Readers per thread slot.
    std::array<statistics::padded<std::atomic<std::uint64_t>>, statistics::thread_slot_count> slots_;
    std::atomic<bool> writer_{false};
    std::mutex writers_;  // one writer at a time
};

}  // namespace kel::kernel
