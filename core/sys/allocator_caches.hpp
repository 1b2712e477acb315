// The scalable allocator's caches. A block a thread frees, or another
// thread frees for it, stays in that allocator's bins and free lists, and
// it gives memory back to the system only when asked. A node's sessions
// each allocate what they decode while other threads free it, so under
// steady writes its footprint grew for hours after its entries stopped
// growing; keld asks every allocator_release_task::interval.
#pragma once

#include <chrono>

namespace kel {
namespace sys {

// Hands what the scalable allocator holds in its caches, for every thread,
// back to the system. Returns whether it held any.
bool release_allocator_caches() noexcept;

// The task of keld's "allocator release" scheduled service
// (core/on_schedule.hpp). A release costs the allocator a few page faults
// when its threads next need the memory; every 30 seconds that is nothing
// beside a node's traffic.
struct allocator_release_task {
    static constexpr std::chrono::seconds interval{30};

    void execute() const noexcept { release_allocator_caches(); }
};

}  // namespace sys
}  // namespace kel
