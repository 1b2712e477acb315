// kel::kernel::expiry_index, the identifiers of entries that expire, ordered
// by their expiry time: a hint that lets the statement runner remove expired
// entries early while the cache is at a limit. The entry's own expiry stays
// the truth; a stale element only costs a lookup that finds nothing to do.
//
// Thread-safe: a reader-writer lock of its own, never held while the caller's
// code runs, so callers may hold the cache lock or not.
#pragma once

#include "core/id.hpp"
#include "kernel/keys_by_expiry.hpp"

#include <tbb/queuing_rw_mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel::kernel {

class expiry_index {
public:
    // Records `expiry` for `key`, replacing what was there; 0 drops the key.
    void set_expiry(const id& key, std::uint64_t expiry);

    // Without the lock: every statement asks.
    bool empty() const noexcept { return size_.load(std::memory_order_relaxed) == 0; }
    std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }

    void clear();

    // Takes out the identifiers whose expiry is at or before `now`, in
    // ascending identifier order.
    std::vector<id> take_expired(std::uint64_t now);

private:
    struct element {
        std::uint64_t expiry;
        id key;
    };
    using container = keys_by_expiry<element>;

    mutable tbb::queuing_rw_mutex lock_;
    container elements_;                    // guarded by lock_
    std::atomic<std::size_t> size_{0};      // elements_.size(), readable without lock_
};

}  // namespace kel::kernel
