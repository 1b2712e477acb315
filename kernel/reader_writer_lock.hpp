// kel::kernel::reader_writer_lock, the cache lock: statements take it as
// readers on every call, whole-cache operations (start, stop, remove_all,
// evict_all, find_range) as writers, rarely.
//
// Readers announce themselves in one of many cache-line-sized slots (each
// thread keeps its slot), so that readers on different threads never write
// the same line and never queue behind each other: while no writer is about,
// a reader pays one atomic increment and decrement of its own slot and one
// read of the writer flag. A writer raises its flag, then waits until every
// slot is empty; readers that see the flag step back and wait for it to
// fall. Writers exclude each other through a mutex.
//
// Every wait sleeps on a condition variable rather than spin or yield: on a
// machine whose cores are all busy, a waiter that keeps running takes
// processor time from the very thread it waits for.
//
// Not recursive: a thread holding the lock must not take it again (a writer
// waiting in between would deadlock both). A hold handed to another thread
// (handed_read_guard) is that thread's: the thread that took it may take
// the lock again, as long as the hold's end never waits for it.
#pragma once

#include "kernel/thread_slots.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kel::kernel {

class reader_writer_lock {
public:
    reader_writer_lock() = default;
    reader_writer_lock(const reader_writer_lock&) = delete;
    reader_writer_lock& operator=(const reader_writer_lock&) = delete;

    void lock_shared() {
        std::atomic<std::uint64_t>& readers = slots_[statistics::thread_slot()].value;
        // The increment and the flag test are sequentially consistent, as
        // are the writer's flag store and slot reads: one of the two sees
        // the other.
        readers.fetch_add(1);
        if (!writer_.load()) return;
        std::unique_lock<std::mutex> guard(mutex_);
        readers.fetch_sub(1);
        readers_gone_.notify_one();
        writer_gone_.wait(guard, [this] { return !writer_.load(); });
        // The flag only rises under mutex_: the next writer sees this reader.
        readers.fetch_add(1);
    }

    void unlock_shared() noexcept { unlock_shared(statistics::thread_slot()); }

    // Lets go of a read hold taken on a thread with this slot: a hold may
    // end on another thread than the one that took it (handed_read_guard).
    void unlock_shared(std::size_t slot) noexcept {
        slots_[slot].value.fetch_sub(1);
        // A writer that tested the slots before this decrement sleeps until
        // told; taking mutex_ orders the notification after its test.
        if (writer_.load()) {
            { const std::lock_guard<std::mutex> guard(mutex_); }
            readers_gone_.notify_one();
        }
    }

    void lock() {
        writers_.lock();
        std::unique_lock<std::mutex> guard(mutex_);
        writer_.store(true);
        readers_gone_.wait(guard, [this] { return no_readers(); });
    }

    void unlock() noexcept {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            writer_.store(false);
        }
        writer_gone_.notify_all();
        writers_.unlock();
    }

private:
    bool no_readers() const noexcept {
        for (const auto& slot : slots_) {
            if (slot.value.load() != 0) return false;
        }
        return true;
    }

    // Readers per thread slot.
    std::array<statistics::padded<std::atomic<std::uint64_t>>, statistics::thread_slot_count> slots_;
    std::atomic<bool> writer_{false};  // raised and lowered under mutex_
    std::mutex writers_;               // one writer at a time
    std::mutex mutex_;                 // the sleeping readers and writer
    std::condition_variable readers_gone_;  // the writer waits for the slots to empty
    std::condition_variable writer_gone_;   // readers wait for the flag to fall
};

// The lock held as reader by a statement that may end on another thread (a
// write that goes on without its caller, told on the store's writer
// thread): it is let go of in the slot it was taken in, wherever that is.
class handed_read_guard {
public:
    explicit handed_read_guard(reader_writer_lock& lock) : lock_(&lock), slot_(statistics::thread_slot()) {
        lock.lock_shared();
    }
    ~handed_read_guard() { unlock(); }
    handed_read_guard(const handed_read_guard&) = delete;
    handed_read_guard& operator=(const handed_read_guard&) = delete;

    void unlock() noexcept {
        if (lock_ == nullptr) return;
        lock_->unlock_shared(slot_);
        lock_ = nullptr;
    }

private:
    reader_writer_lock* lock_;  // null once let go of
    std::size_t slot_;
};

}  // namespace kel::kernel
