// The latest of many threads' times: one slot per thread, raised without a
// lock by its own thread, read as the maximum of all slots.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <atomic>
#include <cstdint>

namespace kel::statistics {

class per_thread_maximum {
public:
    // Raises the calling thread's slot to `value` when it is larger.
    void raise(std::uint64_t value) noexcept {
        auto& slot = slots_.local().value;
        if (value > slot.load(std::memory_order_relaxed)) slot.store(value, std::memory_order_relaxed);
    }

    std::uint64_t maximum() const noexcept {
        std::uint64_t result = 0;
        for (const auto& slot : slots_) {
            const std::uint64_t v = slot.value.load(std::memory_order_relaxed);
            if (v > result) result = v;
        }
        return result;
    }

    // REQUIRES: no other thread uses the slots meanwhile.
    void reset() noexcept {
        for (auto& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    }

private:
    struct slot {
        std::atomic<std::uint64_t> value{0};
    };
    mutable tbb::enumerable_thread_specific<slot> slots_;
};

}  // namespace kel::statistics
