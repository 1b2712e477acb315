/*
 * Elements sit in one container seen through two orders, by key for lookup and by expiry for
 * removal. Each change runs under the writer lock, keeps `total_` in step with the stored costs,
 * and ends in `publish`, which copies the figures into atomics. `erase` and `take_expired` read
 * those atomics first and return without locking when there is nothing to do.
 */
#include "kernel/record_index.hpp"

#include <iterator>

namespace kel::kernel {

void record_index::add(const id& key, std::uint64_t expiry, std::uint64_t cost, const bounds& limits,
                       std::vector<pushed_out>& out) {
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    auto& keys = elements_.get<by_key>();
    const auto found = keys.find(key);
    if (found != keys.end()) {
        // The old cost leaves before the new one is added below: replacing a cost of 40 with 60
        // raises `total_` by 20.
        total_ -= found->cost;
        keys.modify(found, [&](element& e) {
            e.expiry = expiry;
            e.cost = cost;
        });
    } else {
        keys.insert(element{expiry, key, cost});
    }
    total_ += cost;
    auto& times = elements_.get<by_expiry>();
    for (auto first = times.begin(); elements_.size() > 1 && (elements_.size() > limits.count || total_ > limits.bytes);
         first = times.begin()) {
        // With a count limit of 2 and expiries 10 and 20 held, adding expiry 5 puts the new record
        // first; it is skipped and 10 goes. The size test above guarantees that a next element
        // exists.
        if (first->key == key) first = std::next(first);
        out.push_back({first->key, first->expiry});
        total_ -= first->cost;
        times.erase(first);
    }
    // A single record beyond the bounds is still kept: the bounds hold the
    // latest removals, at least one.
    publish();
}

void record_index::erase(const id& key) {
    if (size() == 0) return;
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    auto& keys = elements_.get<by_key>();
    const auto found = keys.find(key);
    if (found == keys.end()) return;
    total_ -= found->cost;
    keys.erase(found);
    publish();
}

std::vector<id> record_index::take_expired(std::uint64_t now, std::size_t limit) {
    std::vector<id> result;
    // Only a hint, as another thread may change the index before the lock is taken; the loop tests
    // each expiry again.
    if (limit == 0 || earliest_.load(std::memory_order_relaxed) > now) return result;
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    auto& times = elements_.get<by_expiry>();
    auto it = times.begin();
    for (; it != times.end() && it->expiry <= now && result.size() < limit; ++it) {
        result.push_back(it->key);
        total_ -= it->cost;
    }
    times.erase(times.begin(), it);
    publish();
    return result;
}

void record_index::clear() {
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    container().swap(elements_);
    total_ = 0;
    publish();
}

void record_index::publish() {
    const auto& times = elements_.get<by_expiry>();
    size_.store(elements_.size(), std::memory_order_relaxed);
    bytes_.store(total_, std::memory_order_relaxed);
    // The maximum stands for an empty index, so `take_expired` returns early for any smaller
    // `now`.
    earliest_.store(times.empty() ? std::numeric_limits<std::uint64_t>::max() : times.begin()->expiry,
                    std::memory_order_relaxed);
}

}  // namespace kel::kernel
