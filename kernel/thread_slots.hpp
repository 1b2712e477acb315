// Figures that many threads change at once, kept in a fixed row of
// cache-line-sized slots: each thread changes the slot it was given (threads
// take slots in turn, so a few threads never share one), and readers combine
// all slots. The slots exist from the start, so a reader never meets a slot
// that another thread is still creating; changes are atomic, so threads that
// share a slot lose nothing. This is the one scheme for per-thread figures:
// slots made on a thread's first use would race with readers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel::statistics {

constexpr std::size_t thread_slot_count = 64;

// The calling thread's slot index, in [0, thread_slot_count).
inline std::size_t thread_slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % thread_slot_count;
    return index;
}

template <typename T>
struct alignas(64) padded {
    T value{};
};

// A sum: slots wrap modulo 2^64, so a decrement on one thread and the
// matching increment on another cancel out in the sum.
class slotted_counter {
public:
    void add(std::uint64_t delta) noexcept { slots_[thread_slot()].value.fetch_add(delta, std::memory_order_relaxed); }
    void subtract(std::uint64_t delta) noexcept { add(~delta + 1); }

    std::uint64_t sum() const noexcept {
        std::uint64_t total = 0;
        for (const auto& slot : slots_) total += slot.value.load(std::memory_order_relaxed);
        return total;
    }

    // REQUIRES: no other thread changes the counter meanwhile.
    void reset() noexcept {
        for (auto& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    }

private:
    std::array<padded<std::atomic<std::uint64_t>>, thread_slot_count> slots_;
};

// The largest value any thread has raised.
class slotted_maximum {
public:
    void raise(std::uint64_t value) noexcept {
        auto& slot = slots_[thread_slot()].value;
        std::uint64_t current = slot.load(std::memory_order_relaxed);
        while (value > current && !slot.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
        }
    }

    std::uint64_t maximum() const noexcept {
        std::uint64_t result = 0;
        for (const auto& slot : slots_) {
            const std::uint64_t v = slot.value.load(std::memory_order_relaxed);
            if (v > result) result = v;
        }
        return result;
    }

    // REQUIRES: no other thread raises meanwhile.
    void reset() noexcept {
        for (auto& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    }

private:
    std::array<padded<std::atomic<std::uint64_t>>, thread_slot_count> slots_;
};

// A sum above `limit` is a total that went below zero (a decrement counted
// before its increment): logs "%s: %x underflow detected - adjusted back to 0"
// at warning level with `name` and the sum, and returns 0. Returns the sum
// otherwise.
constexpr std::uint64_t underflow_limit = 0xFF00000000000000ull;
std::uint64_t clamp_decrement(const char* name, std::uint64_t sum, std::uint64_t limit = underflow_limit);

}  // namespace kel::statistics
