// kel::kernel::cache<P>: dropping resident contents. Included by cache.hpp.
//
// A persistent node drops only the content: the entry and its stored records
// stay, and the next read loads the content again. A transient node has no
// copy to load from, so it evicts the whole entry.
#pragma once

namespace kel::kernel {

// Frees memory either for a single entry, whose key is popped from the eviction queue or named by
// the caller, or for the whole cache at once. evict_next hands its key to evict_entry, which works
// under the read guard plus a writer hold on that entry, while evict_all takes the write guard and
// walks everything. The amount released comes back through output parameters that are zeroed
// first, so a failed eviction reports 0 bytes.
template <typename P>
error_code cache<P>::evict_next(std::uint64_t now, std::uint64_t& size) {
    size = 0;
    id key;
    if (!eviction_queue_.try_pop(key)) return make_error_code(kernel_error::not_found);
    return evict_entry(key, now, size);
}

template <typename P>
error_code cache<P>::evict_entry(const id& key, std::uint64_t now, std::uint64_t& size) {
    size = 0;
    read_guard lock(lock_);
    writer hold;
    if (!entries_.find(hold, key)) {
        log::log(log::log_level::warning, boost::format("could not evict entry %x because it was not found") % key);
        return make_error_code(kernel_error::not_found);
    }
    bool removed = false;
    // Expiry goes first: an entry that had already expired is removed here, which counts as
    // success with size 0.
    if (const error_code error = expire_entry(key, now, hold, removed)) return error;
    if (removed) return {};
    // expire_entry can let the entry go when it turns out to be no longer expired, so it is found
    // again before hold is dereferenced.
    if (hold.empty() && !entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
    network::entry_record& entry = hold->second;
    if (entry.content == nullptr) {
        log::log(log::log_level::debug, boost::format("entry %x already evicted") % key);
        return make_error_code(kernel_error::already_evicted);
    }
    // Measured before the drop, because afterwards the content is no longer there to ask.
    size = entry.content->size();
    if constexpr (P::persistent) {
        drop_resident(entry);
    } else if (const error_code error = remove_entry(key, hold)) {
        size = 0;
        return error;
    }
    log::log(log::log_level::detailed,
             boost::format("evicted entry %x of size %s") % key % text::format_size(size, "B", 1024.0));
    return {};
}

template <typename P>
void cache<P>::evict_all(std::uint64_t& count, std::uint64_t& bytes) {
    count = 0;
    bytes = 0;
    std::vector<id> gone;
    {
        write_guard lock(lock_);
        for (auto element = entries_.begin(); element != entries_.end(); ++element) {
            network::entry_record& entry = element->second;
            if (entry.content == nullptr) continue;
            ++count;
            bytes += entry.content->size();
            entry.content.reset();
            if constexpr (!P::persistent) {
                gone.push_back(element->first);
                unindex(entry.metadata);
                persistence_.remove(element->first, entry.metadata);  // the transient key order, which cannot fail
            }
        }
        // Erased after the walk, since erasing the current element inside it would invalidate the
        // iterator. On a persistent node gone stays empty and the entries remain.
        for (const id& key : gone) {
            expiries_.set_expiry(key, 0);
            entries_.erase(key);
        }
        resident_count_.reset();
        resident_size_.reset();
        eviction_queue_.clear();
    }
    log::log(log::log_level::info, boost::format("evicted all entries (%d entries for %s)") % count %
                                       text::format_size(bytes, "B", 1024.0));
}

}  // namespace kel::kernel
