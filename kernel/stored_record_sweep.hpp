// kel::kernel::stored_record_sweep, the bookkeeping of the walk that takes
// expired removal records out of a persistent store once memory no longer
// holds them (cache_core.hpp, sweep_stored_records).
//
// Memory keeps no list of those records: it keeps only the earliest expiry
// among them, so that the walk runs when one is due and not before, and
// no more than once an hour. The
// walk goes through the store a slice at a time, from a cursor, and learns
// the earliest expiry of the records it leaves; a record left in the store
// meanwhile, behind the cursor, is noted apart so that the end of the walk
// does not lose it.
//
// Thread-safe: note_stored and due from any thread; the walk itself is run
// by the holder of take_turn()'s lock only.
#pragma once

#include "core/id.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace kel::kernel {

class stored_record_sweep {
public:
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    // The least time from the start of one walk to the next, in microseconds.
    static constexpr std::uint64_t walk_interval = 3'600'000'000;

    // A removal record left in the store alone, expiring at `expiry`.
    void note_stored(std::uint64_t expiry) noexcept {
        lower(noted_in_walk_, expiry);
        lower(earliest_, expiry);
    }
    // Whether a record left in the store may be expired at `now`.
    bool due(std::uint64_t now) const noexcept { return earliest_.load(std::memory_order_relaxed) <= now; }

    // The walk's turn, or none when another thread walks: nobody waits.
    std::unique_lock<std::mutex> take_turn() { return std::unique_lock<std::mutex>(walk_lock_, std::try_to_lock); }

    // REQUIRES (below): the turn held.
    // Where the next slice begins; the first slice of a walk marks its start.
    const id& next_slice(std::uint64_t now) noexcept {
        if (!walking_) {
            walking_ = true;
            walk_started_ = now;
        }
        return cursor_;
    }
    // A record the walk leaves in the store, unexpired.
    void keep(std::uint64_t expiry) noexcept {
        if (expiry < walk_earliest_) walk_earliest_ = expiry;
    }
    // The walk goes on at `next`.
    void advance(const id& next) noexcept { cursor_ = next; }
    // The walk went through the whole store: the records it left, and those
    // left behind its cursor meanwhile, set when the next walk is due, an
    // hour after this one began at the soonest: on a busy node a record
    // falls due every second, and each walk goes through the whole store.
    void finish() noexcept {
        std::uint64_t earliest = std::min(walk_earliest_, noted_in_walk_.exchange(never));
        earliest = std::max(earliest, walk_started_ + walk_interval);
        earliest_.store(earliest);
        // A record noted since the exchange lowers earliest_ itself, unless
        // the store above came after it: take it again.
        lower(earliest_, noted_in_walk_.load());
        cursor_ = id{};
        walk_earliest_ = never;
        walking_ = false;
    }

    // Memory was emptied, and with it what was noted: the records a store
    // still holds are noted again as it is read back. A walk under way
    // finishes on its own.
    void reset() noexcept {
        earliest_.store(never);
        noted_in_walk_.store(never);
    }

private:
    static void lower(std::atomic<std::uint64_t>& value, std::uint64_t to) noexcept {
        std::uint64_t current = value.load();
        while (to < current && !value.compare_exchange_weak(current, to)) {
        }
    }

    std::atomic<std::uint64_t> earliest_{never};       // of the records left in the store
    std::atomic<std::uint64_t> noted_in_walk_{never};  // of those left since the walk began
    std::mutex walk_lock_;
    // Guarded by walk_lock_:
    bool walking_ = false;
    std::uint64_t walk_started_ = 0;
    id cursor_{};
    std::uint64_t walk_earliest_ = never;
};

}  // namespace kel::kernel
