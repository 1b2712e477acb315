/*
 * Keeps keys sorted across a row of runs, finding the run by binary search over the lows and then
 * the key by binary search inside it. Ordinary calls share the row lock and take one run's mutex
 * at a time. When an insert meets a full run or an erase empties one, the call lets go of both
 * locks and takes the row lock as writer to reshape the row. Since other threads can act in that
 * gap, the reshaping steps look the run up again and recheck its state.
 */
#include "kernel/persistence/key_order.hpp"

#include <algorithm>
#include <iterator>
#include <shared_mutex>

namespace kel::persistence {

using row_reading = std::shared_lock<kernel::reader_writer_lock>;
using row_writing = std::unique_lock<kernel::reader_writer_lock>;

key_order::key_order() { runs_.push_back(std::make_unique<run>(id{})); }

// Finds the first run whose low is above `key` and steps back one. With lows 0, 40 and 90, key 40
// gives index 1. The subtraction cannot go below 0 because the first run's low is 0, which no key
// is under.
std::size_t key_order::run_of(const id& key) const {
    const auto above = std::upper_bound(runs_.begin(), runs_.end(), key,
                                        [](const id& k, const std::unique_ptr<run>& r) { return k < r->low; });
    return static_cast<std::size_t>(std::distance(runs_.begin(), above)) - 1;
}

void key_order::insert(const id& key) {
    for (;;) {
        {
            row_reading row(row_lock_);
            run& target = *runs_[run_of(key)];
            std::lock_guard<std::mutex> lock(target.mutex);
            auto at = std::lower_bound(target.keys.begin(), target.keys.end(), key);
            if (at != target.keys.end() && *at == key) return;
            if (target.keys.size() < run_capacity) {
                // Grown by an eighth rather than doubled: a run's room is
                // then mostly keys.
                if (target.keys.size() == target.keys.capacity()) {
                    // Reserving moves the keys and invalidates `at`, so the position is kept as an
                    // offset.
                    const auto offset = at - target.keys.begin();
                    // Capacity requests go 8, 17, 27 and so on, capped at run_capacity.
                    target.keys.reserve(std::min(run_capacity, target.keys.size() + target.keys.size() / 8 + 8));
                    at = target.keys.begin() + offset;
                }
                target.keys.insert(at, key);
                return;
            }
        }
        // Both locks are released by now, as the split needs the row lock as writer. The loop then
        // searches afresh, because the key may belong to either half and other inserts may have
        // filled that half again.
        split_full_run(key);
    }
}

// The writer lock keeps every other call out, so the run's own mutex is not needed here.
void key_order::split_full_run(const id& key) {
    row_writing row(row_lock_);
    const std::size_t index = run_of(key);
    run& full = *runs_[index];
    // Another insert may have split it first.
    if (full.keys.size() < run_capacity) return;
    // A run of 512 keys keeps the first 256; the key at index 256 becomes the low of the new run,
    // which goes right after it to keep the lows ascending.
    const auto middle = full.keys.begin() + static_cast<std::ptrdiff_t>(full.keys.size() / 2);
    auto upper = std::make_unique<run>(*middle);
    upper->keys.assign(middle, full.keys.end());
    full.keys.erase(middle, full.keys.end());
    full.keys.shrink_to_fit();
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
}

void key_order::erase(const id& key) {
    bool emptied = false;
    {
        row_reading row(row_lock_);
        const std::size_t index = run_of(key);
        run& target = *runs_[index];
        std::lock_guard<std::mutex> lock(target.mutex);
        const auto at = std::lower_bound(target.keys.begin(), target.keys.end(), key);
        if (at == target.keys.end() || *at != key) return;
        target.keys.erase(at);
        // Runs that lost most of their keys give the room back.
        if (target.keys.size() < target.keys.capacity() / 4) target.keys.shrink_to_fit();
        // The first run stays even when empty, since run_of needs a run starting at 0.
        emptied = target.keys.empty() && index != 0;
    }
    if (emptied) drop_empty_run(key);
}

// An insert may have refilled the run, or another thread dropped it, before the writer lock was
// obtained, hence the second test for emptiness.
void key_order::drop_empty_run(const id& key) {
    row_writing row(row_lock_);
    const std::size_t index = run_of(key);
    // The run before takes over its interval.
    if (index != 0 && runs_[index]->keys.empty()) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Run mutexes are taken in turn, so keys in runs not currently locked can change during the call.
// In runs after the first one visited, every key is above `first` and the search starts at the
// beginning.
void key_order::collect(const id& first, std::size_t limit, std::vector<id>& out) const {
    row_reading row(row_lock_);
    std::size_t taken = 0;
    for (std::size_t index = run_of(first); index < runs_.size() && taken < limit; ++index) {
        const run& candidate = *runs_[index];
        std::lock_guard<std::mutex> lock(candidate.mutex);
        auto at = std::lower_bound(candidate.keys.begin(), candidate.keys.end(), first);
        for (; at != candidate.keys.end() && taken < limit; ++at, ++taken) out.push_back(*at);
    }
}

bool key_order::next(const id& key, id& out) const {
    row_reading row(row_lock_);
    // Moves on when the run has nothing above `key`, which includes a run emptied but not yet
    // dropped.
    for (std::size_t index = run_of(key); index < runs_.size(); ++index) {
        const run& candidate = *runs_[index];
        std::lock_guard<std::mutex> lock(candidate.mutex);
        const auto above = std::upper_bound(candidate.keys.begin(), candidate.keys.end(), key);
        if (above != candidate.keys.end()) {
            out = *above;
            return true;
        }
    }
    return false;
}

bool key_order::previous(const id& key, id& out) const {
    row_reading row(row_lock_);
    // The index starts one too high and is decremented in the test, so run 0 is still visited and
    // the unsigned value does not wrap inside the loop. If `key` is the least in its run, the
    // answer lies in an earlier one.
    for (std::size_t index = run_of(key) + 1; index-- > 0;) {
        const run& candidate = *runs_[index];
        std::lock_guard<std::mutex> lock(candidate.mutex);
        const auto at_or_above = std::lower_bound(candidate.keys.begin(), candidate.keys.end(), key);
        if (at_or_above != candidate.keys.begin()) {
            out = *std::prev(at_or_above);
            return true;
        }
    }
    return false;
}

void key_order::clear() {
    row_writing row(row_lock_);
    runs_.clear();
    // Restores the run starting at 0 before the lock is released, as every lookup relies on it.
    runs_.push_back(std::make_unique<run>(id{}));
}

}  // namespace kel::persistence
