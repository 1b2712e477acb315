#include "kernel/expiry_index.hpp"

#include <algorithm>

namespace kel::kernel {

void expiry_index::set_expiry(const id& key, std::uint64_t expiry) {
    // Most writes set no expiry: they need the lock only when there is
    // something to drop.
    if (expiry == 0 && empty()) return;
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    auto& keys = elements_.get<by_key>();
    const auto found = keys.find(key);
    if (expiry == 0) {
        if (found != keys.end()) keys.erase(found);
    } else if (found != keys.end()) {
        keys.modify(found, [expiry](element& e) { e.expiry = expiry; });
    } else {
        keys.insert(element{expiry, key});
    }
    size_.store(elements_.size(), std::memory_order_relaxed);
}

void expiry_index::clear() {
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, true);
    container().swap(elements_);
    size_.store(0, std::memory_order_relaxed);
}

std::vector<id> expiry_index::take_expired(std::uint64_t now) {
    std::vector<id> result;
    tbb::queuing_rw_mutex::scoped_lock lock(lock_, false);
    auto& times = elements_.get<by_expiry>();
    if (times.begin() == times.upper_bound(now)) return result;
    // The upgrade may have let a writer in: look the bound up again.
    lock.upgrade_to_writer();
    const auto bound = times.upper_bound(now);
    for (auto it = times.begin(); it != bound; ++it) result.push_back(it->key);
    times.erase(times.begin(), bound);
    size_.store(elements_.size(), std::memory_order_relaxed);
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace kel::kernel
