// kel::persistence::key_order, a set of identifiers in ascending order that
// many threads change at once: the key order of a transient node.
//
// The identifiers sit in a row of sorted runs. Each run covers a fixed key
// interval (from its `low` to the next run's) and has a lock of its own, so
// that inserts and removals of keys in different runs do not wait for one
// another; a run holds at most run_capacity keys, about 35 bytes per key where
// an ordered tree node costs 80. The row itself changes (a full run splits,
// an emptied one goes) only under the row lock as writer, which every other
// call holds as reader.
//
// Thread-safe. Lock order: the row lock, then one run's lock.
#pragma once

#include "core/id.hpp"
#include "kernel/reader_writer_lock.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kel::persistence {

class key_order {
public:
    key_order();
    key_order(const key_order&) = delete;
    key_order& operator=(const key_order&) = delete;

    // Adds `key` unless it is there already.
    void insert(const id& key);
    // Takes `key` out when it is there.
    void erase(const id& key);
    // The least key above `key`; false when there is none.
    bool next(const id& key, id& out) const;
    // The greatest key below `key`; false when there is none.
    bool previous(const id& key, id& out) const;
    // Appends to `out` the keys at or above `first`, ascending, at most `limit`.
    void collect(const id& first, std::size_t limit, std::vector<id>& out) const;
    void clear();

private:
    static constexpr std::size_t run_capacity = 512;

    struct run {
        explicit run(const id& from) : low(from) {}
        const id low;
        mutable std::mutex mutex;
        std::vector<id> keys;  // ascending, all at or above low; guarded by mutex
    };

    // The run whose interval holds `key`. REQUIRES: row_lock_ held.
    std::size_t run_of(const id& key) const;
    // Splits the run that holds `key` if it is full; takes the row lock as writer.
    void split_full_run(const id& key);
    // Drops the run that holds `key` if it is empty and not the first; takes
    // the row lock as writer.
    void drop_empty_run(const id& key);

    mutable kernel::reader_writer_lock row_lock_;
    std::vector<std::unique_ptr<run>> runs_;  // ascending low, runs_[0]->low is 0; guarded by row_lock_
};

}  // namespace kel::persistence
