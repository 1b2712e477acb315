// Counters that many threads change: one slot per thread, changed without a
// lock by its own thread, summed by readers with 64-bit wrap-around, so that
// a decrement on one thread and the matching increment on another cancel out
// in the sum.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <atomic>
#include <cstdint>

namespace kel::statistics {

class per_thread_counter {
public:
    // Adds to the calling thread's slot, wrapping modulo 2^64; a negative
    // delta in two's complement subtracts.
    void add(std::uint64_t delta) noexcept {
        auto& slot = slots_.local().value;
        slot.store(slot.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
    void subtract(std::uint64_t delta) noexcept { add(~delta + 1); }

    // The calling thread's slot.
    std::uint64_t local() const noexcept { return slots_.local().value.load(std::memory_order_relaxed); }

    // The sum of every thread's slot, modulo 2^64; a snapshot while others add.
    std::uint64_t sum() const noexcept {
        std::uint64_t total = 0;
        for (const auto& slot : slots_) total += slot.value.load(std::memory_order_relaxed);
        return total;
    }

    // REQUIRES: no other thread uses the counter meanwhile.
    void reset() noexcept {
        for (auto& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    }

private:
    struct slot {
        std::atomic<std::uint64_t> value{0};
    };
    mutable tbb::enumerable_thread_specific<slot> slots_;
};

// A sum above `limit` is a total that went below zero (a decrement counted
// before its increment): logs "%s: %x underflow detected - adjusted back to 0"
// at warning level with `name` and the sum, and returns 0. Returns the sum
// otherwise.
constexpr std::uint64_t underflow_limit = 0xFF00000000000000ull;
std::uint64_t clamp_decrement(const char* name, std::uint64_t sum, std::uint64_t limit = underflow_limit);

}  // namespace kel::statistics
