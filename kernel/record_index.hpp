// kel::kernel::record_index, the removal records a cache keeps in memory,
// ordered by their expiry, with what each costs in memory: it keeps them
// within a number and a byte bound. A record added beyond either bound
// pushes out the records that expire first, in the same hold of the lock,
// so that a removal at the bound takes the lock as writer once.
//
// Thread-safe: a reader-writer lock of its own, never held while the
// caller's code runs, so callers may hold the cache lock or not.
#pragma once

#include "core/id.hpp"
#include "kernel/keys_by_expiry.hpp"

#include <tbb/queuing_rw_mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kel::kernel {

class record_index {
public:
    struct bounds {
        std::uint64_t count;
        std::uint64_t bytes;
    };
    // A record that left the index: its identifier, and its expiry, which
    // tells it from a later record of the same identifier.
    struct pushed_out {
        id key;
        std::uint64_t expiry;
    };

    // Records `key` (expiry, cost in bytes), replacing what was there; then,
    // while the records are beyond `limits`, takes out those that expire
    // first (never the one just added) and appends them to `out`.
    void add(const id& key, std::uint64_t expiry, std::uint64_t cost, const bounds& limits,
             std::vector<pushed_out>& out);
    // Takes `key` out when it is there.
    void erase(const id& key);

    // Takes out at most `limit` identifiers whose expiry is at or before
    // `now`, earliest first. Without the lock when none is due.
    std::vector<id> take_expired(std::uint64_t now, std::size_t limit);

    // Without the lock.
    std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

    void clear();

private:
    struct element {
        std::uint64_t expiry;
        id key;
        std::uint64_t cost;
    };
    using container = keys_by_expiry<element>;

    // The figures readable without the lock. REQUIRES: lock_ held as writer.
    void publish();

    mutable tbb::queuing_rw_mutex lock_;
    container elements_;     // guarded by lock_
    std::uint64_t total_ = 0;  // the costs of elements_; guarded by lock_
    std::atomic<std::size_t> size_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> earliest_{std::numeric_limits<std::uint64_t>::max()};  // the first expiry
};

}  // namespace kel::kernel
