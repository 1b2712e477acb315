// The scalable allocator's caches. A small block one thread frees for
// another stays with the allocator for the thread that took it, which
// reuses it; once that thread has ended, the block stays until the
// allocator is asked to give its caches back to the system. A release from
// any thread gives back those blocks and whatever else the allocator
// caches, but not a running thread's small blocks. In a ring node under
// steady writes that came to 26 to 58 MB, up to a third of its memory,
// refilled within half an hour of a release; keld asks every
// allocator_release_task::interval.
//
// The C library's allocator keeps an arena for each of a node's threads;
// the whole pages free inside them stay resident until it is asked to trim
// them, and the release asks it too.
#pragma once

#include <chrono>

namespace kel {
namespace sys {

// Hands the memory the scalable allocator keeps back to the system, all but
// the small blocks it keeps for threads that still run, and the free pages
// of every arena of the C library's allocator. Returns whether the scalable
// allocator gave any back.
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
