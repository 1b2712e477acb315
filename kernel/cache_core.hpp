// kel::kernel::cache<P>: start and stop, the entry lookups, removal and
// expiry of one entry, and the statistics record. Included by cache.hpp.
#pragma once

namespace kel::kernel {

template <typename P>
error_code cache<P>::on_start() {
    write_guard lock(lock_);
    log::log(log::log_level::info, boost::format("will evict using fast monte carlo beyond %s bytes or %u entries") %
                                       text::format_size(limits().max_bytes, "B", 1024.0) %
                                       limits().max_in_entries_count);
    if (const error_code error = persistence_.run()) return error;
    const error_code abandoned = index_from_persistence();
    if (abandoned) persistence_.stop();
    return abandoned;
}

template <typename P>
void cache<P>::on_stop() {
    write_guard lock(lock_);
    // An abandon that came after the load is answered by this stop.
    load_abandoned_ = false;
    clear_memory();
    persistence_.stop();
}

template <typename P>
void cache<P>::clear_memory() {
    entries_.clear();
    eviction_queue_.clear();
    expiries_.clear();
    records_.clear();
    pushed_out_.clear();
    stored_records_.reset();
    resident_count_.reset();
    resident_size_.reset();
    last_update_.reset();
}

template <typename P>
error_code cache<P>::index_from_persistence() {
    const auto abandoned = [this] {
        if (!load_abandoned_.exchange(false)) return error_code();
        log::log(log::log_level::info, boost::format("the load of the stored keys was abandoned"));
        clear_memory();
        aliases_.clear();
        return make_error_code(boost::asio::error::operation_aborted);
    };
    std::deque<id> keys;
    if (const error_code error = persistence_.keys(keys, &load_abandoned_)) {
        if (const error_code abandoned_listing = abandoned()) return abandoned_listing;
        log::log(log::log_level::error, boost::format("could not list the stored keys: %s") % error.message());
    }
    std::uint64_t indexed = 0;
    std::uint64_t walked = 0;
    const std::uint64_t now = sys::high_resolution_now();
    for (const id& key : keys) {
        if (walked++ % load_check_interval == 0) {
            if (const error_code error = abandoned()) return error;
        }
        {
            writer hold;
            entries_.insert(hold, key);
            if (persistence_.read_metadata(key, hold->second.metadata)) {
                log::log(log::log_level::error, boost::format("could not load metadata for key %x") % key);
                entries_.erase(hold);
                continue;
            }
            reindex(key, false, &hold->second.metadata);
            ++indexed;
            // What expired while the node was away leaves what expiry leaves.
            if (!network::is_removal(hold->second.metadata) && is_expired(hold->second.metadata.expiry, now)) {
                if (const error_code error = leave_expired(key, hold, now, false)) {
                    log::log(log::log_level::warning,
                             boost::format("entry %x has expired but could not be removed: %s") % key % error.message());
                }
            }
        }
        // Records beyond the bounds stay in the store only, from the start.
        record_index::pushed_out record;
        while (pushed_out_.try_pop(record)) forget_pushed_out(record);
    }
    if (keys.empty()) {
        log::log(log::log_level::debug, boost::format("nothing to load from the persistence layer"));
    } else {
        log::log(log::log_level::info,
                 boost::format("indexed %u/%u keys from the persistence layer") % indexed % keys.size());
    }
    // The aliases come from one walk over the metadata records; every start
    // says how many, 0 on a transient or empty node.
    const std::size_t aliases = aliases_.load(persistence_, load_abandoned_);
    if (const error_code error = abandoned()) return error;
    log::log(log::log_level::debug, boost::format("loaded %u entries into the prefix tree") % aliases);
    last_update_.reset();
    last_update_.raise(sys::high_resolution_now());
    return {};
}

template <typename P>
error_code cache<P>::load_content(const id& key, network::entry_record& entry) {
    shared_buffer content;
    if (const error_code error = persistence_.read_content(key, content)) {
        log::log(log::log_level::warning,
                 boost::format("could not find the entry %x in the persistence layer: %s") % key % error.message());
        return error;
    }
    make_resident(key, entry, std::move(content));
    return {};
}

template <typename P>
error_code cache<P>::lookup_write(const id& key, writer& hold, bool& loaded) {
    loaded = false;
    hold.release();
    if (!entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
    if (hold->second.content != nullptr || network::is_removal(hold->second.metadata)) return {};
    if (const error_code error = load_content(key, hold->second)) return error;
    loaded = true;
    return {};
}

template <typename P>
error_code cache<P>::lookup_live(const id& key, writer& hold, bool& loaded) {
    if (const error_code error = lookup_write(key, hold, loaded)) return error;
    if (!network::is_removal(hold->second.metadata)) return {};
    hold.release();
    return make_error_code(kernel_error::not_found);
}

template <typename P>
error_code cache<P>::lookup_read(const id& key, std::uint64_t now, reader& hold, bool& loaded) {
    loaded = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        hold.release();
        if (!entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
        if (attempt == 0) {
            bool removed = false;
            if (const error_code error = expire_entry(key, now, hold, removed)) return error;
            // The hold was given up when the entry expired (the record it
            // left, if any, is what is read) or turned out not to be expired
            // any more after retaking it: look it up again.
            if (hold.empty() && !entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
        }
        if (hold->second.content != nullptr || network::is_removal(hold->second.metadata)) return {};
        hold.release();
        writer loader;
        bool this_load = false;
        if (const error_code error = lookup_write(key, loader, this_load)) return error;
        loaded = loaded || this_load;
    }
    hold.release();
    return make_error_code(kernel_error::conflict);
}

template <typename P>
template <typename Hold>
error_code cache<P>::expire_entry(const id& key, std::uint64_t now, Hold& hold, bool& removed) {
    removed = false;
    if (!is_expired(hold->second.metadata.expiry, now)) return {};
    hold.release();
    writer retaken;
    if (!entries_.find(retaken, key)) return make_error_code(kernel_error::not_found);
    const std::uint64_t expiry = retaken->second.metadata.expiry;
    if (!is_expired(expiry, now)) return {};
    last_update_.raise(now);
    removed = true;
    const error_code error = leave_expired(key, retaken, now, false);
    if (error) {
        log::log(log::log_level::warning, boost::format("entry %x has expired (%s < %s) but could not be removed: %s") %
                                              key % text::format_time_point(expiry) % text::format_time_point(now) %
                                              error.message());
    } else {
        log::log(log::log_level::info, boost::format("entry %x has expired and has been removed (%s < %s)") % key %
                                           text::format_time_point(expiry) % text::format_time_point(now));
    }
    return error;
}

template <typename P>
error_code cache<P>::remove_entry(const id& key, writer& hold) {
    network::entry_record& entry = hold->second;
    if (const error_code error = persistence_.remove(key, entry.metadata)) return error;
    if (entry.content != nullptr) {
        log::log(log::log_level::detailed, boost::format("removed entry %x: size %s") % key %
                                               text::format_size(entry.content->size(), "B", 1024.0));
        drop_resident(entry);
        eviction_queue_.note_leftover();
    } else {
        log::log(log::log_level::detailed, boost::format("removed entry %x") % key);
    }
    // The alias index changes while the entry is held, so that it follows the
    // statements on one entry in their order.
    unindex(entry.metadata);
    reindex(key, network::is_removal(entry.metadata), nullptr);
    entries_.erase(hold);
    return {};
}

template <typename P>
error_code cache<P>::record_removal(const id& key, writer& hold, std::uint64_t now) {
    const network::entry_metadata& removed = hold->second.metadata;
    // Later than the version it removes, whatever the clock of the node
    // that wrote that version said.
    const std::uint64_t removed_at = std::max(now != 0 ? now : sys::high_resolution_now(), removed.xmin.time + 1);
    return leave_record(key, hold, network::make_removal_metadata(removed.alias, removed_at, removal_retention_micros));
}

template <typename P>
error_code cache<P>::leave_expired(const id& key, writer& hold, std::uint64_t now, bool record_always) {
    const network::entry_metadata& expired = hold->second.metadata;
    if (network::is_removal(expired)) return remove_entry(key, hold);
    network::entry_metadata record = network::make_expiry_metadata(expired, removal_retention_micros);
    if (is_expired(record.expiry, now) || (network::replaced_nothing(expired) && !record_always)) {
        return remove_entry(key, hold);
    }
    return leave_record(key, hold, std::move(record));
}

template <typename P>
error_code cache<P>::leave_record(const id& key, writer& hold, network::entry_metadata metadata) {
    network::entry_record& entry = hold->second;
    const bool was_record = network::is_removal(entry.metadata);
    network::entry_record record{make_buffer(), std::move(metadata)};
    if (record.content == nullptr) return out_of_memory_error();
    if (const error_code error = persistence_.store(key, record, &entry.metadata)) return error;
    log::log(log::log_level::detailed, boost::format("removed entry %x: size %s") % key %
                                           text::format_size(entry.metadata.size, "B", 1024.0));
    unindex(entry.metadata);
    // A record keeps no content in memory: the removed content's identifier
    // is left behind in the eviction queue.
    if (entry.content != nullptr) {
        drop_resident(entry);
        eviction_queue_.note_leftover();
    }
    entry.metadata = std::move(record.metadata);
    // The record leaves when due, as one read from the store at start does.
    reindex(key, was_record, &entry.metadata);
    return {};
}

template <typename P>
error_code cache<P>::remove_absent(const id& key, std::uint64_t now) {
    const std::uint64_t removed_at = now != 0 ? now : sys::high_resolution_now();
    writer hold;
    if (!entries_.insert(hold, key)) {
        // A record that has not outlived its retention answers as it is; so
        // does an entry written since the removal was found to have none.
        const network::entry_metadata& held = hold->second.metadata;
        if (!network::is_removal(held) || !is_expired(held.expiry, removed_at)) {
            return make_error_code(kernel_error::not_found);
        }
        if (const error_code error = record_removal(key, hold, removed_at)) return error;
        return make_error_code(kernel_error::not_found);
    }
    network::entry_metadata stored;
    const bool in_store = stored_metadata(key, stored);
    network::entry_record record{make_buffer(), network::make_removal_metadata(nullptr, removed_at, removal_retention_micros)};
    error_code error;
    if (in_store && is_unexpired_removal(stored, removed_at)) {
        error = make_error_code(kernel_error::not_found);
    } else if (record.content == nullptr) {
        error = out_of_memory_error();
    } else {
        // Nothing of the key here: an older copy elsewhere (a node away
        // meanwhile) must not come back after the removal either.
        error = persistence_.store(key, record, in_store ? &stored : nullptr);
    }
    if (error) {
        entries_.erase(hold);
        return error;
    }
    log::log(log::log_level::detailed, boost::format("removed absent entry %x") % key);
    hold->second.metadata = std::move(record.metadata);
    reindex(key, false, &hold->second.metadata);
    return make_error_code(kernel_error::not_found);
}

template <typename P>
std::uint64_t cache<P>::forget_removal_records(std::uint64_t now, std::size_t most) {
    const std::vector<id> due = records_.take_expired(now, most);
    std::vector<record_index::pushed_out> pushed;
    record_index::pushed_out record;
    while (pushed.size() < most && pushed_out_.try_pop(record)) pushed.push_back(record);
    std::uint64_t forgotten = 0;
    if (!due.empty() || !pushed.empty()) {
        read_guard lock(lock_);
        for (const id& key : due) {
            writer hold;
            // A record replaced by an entry since left the index on its own.
            if (!entries_.find(hold, key) || !network::is_removal(hold->second.metadata)) continue;
            if (const error_code error = remove_entry(key, hold)) {
                log::log(log::log_level::warning,
                         boost::format("could not forget the removal record %x: %s") % key % error.message());
                reindex(key, true, &hold->second.metadata);
                continue;
            }
            ++forgotten;
        }
        for (const record_index::pushed_out& out : pushed) forgotten += forget_pushed_out(out) ? 1 : 0;
    }
    // The cache lock is not held here: the walk takes it itself.
    return forgotten + sweep_stored_records(now);
}

template <typename P>
bool cache<P>::forget_pushed_out(const record_index::pushed_out& record) {
    writer hold;
    // A record replaced since (by an entry, or by a later removal) stays.
    if (!entries_.find(hold, record.key) || !network::is_removal(hold->second.metadata) ||
        hold->second.metadata.expiry != record.expiry) {
        return false;
    }
    if constexpr (P::persistent) {
        stored_records_.note_stored(record.expiry);
    } else {
        // The transient key order holds the record, and a removal from it cannot fail.
        persistence_.remove(record.key, hold->second.metadata);
    }
    entries_.erase(hold);
    return true;
}

template <typename P>
std::uint64_t cache<P>::sweep_stored_records(std::uint64_t now) {
    if constexpr (P::persistent) {
        if (!stored_records_.due(now)) return 0;
        const std::unique_lock<std::mutex> turn = stored_records_.take_turn();
        if (!turn) return 0;
        // The cache lock keeps the store open (a stop closes it as writer).
        read_guard lock(lock_);
        std::size_t walked = 0;
        std::uint64_t swept = 0;
        // One key more than the slice: where the next slice begins.
        const error_code error = persistence_.walk_from(
            stored_records_.next_slice(now), forget_batch + 1, [&](const id& key, const auto& read_metadata) {
                if (++walked > forget_batch) {
                    stored_records_.advance(key);
                    return false;
                }
                writer hold;
                // In memory: the record index has it, or it is no record.
                if (!entries_.insert(hold, key)) return true;
                network::entry_metadata seen;
                if (!read_metadata(seen) && network::is_removal(seen)) {
                    if (is_expired(seen.expiry, now)) {
                        swept += delete_stored_record(key, now) ? 1 : 0;
                    } else {
                        stored_records_.keep(seen.expiry);
                    }
                }
                entries_.erase(hold);
                return true;
            });
        if (error) {
            log::log(log::log_level::warning,
                     boost::format("could not list the stored keys for expired removal records: %s") % error.message());
            return swept;
        }
        if (walked <= forget_batch) stored_records_.finish();
        return swept;
    } else {
        return 0;
    }
}

template <typename P>
bool cache<P>::delete_stored_record(const id& key, std::uint64_t now) {
    if constexpr (P::persistent) {
        // The walk may have read the record before a put replaced it: the
        // element held keeps any put out while the store is read again.
        network::entry_metadata stored;
        if (persistence_.lookup_metadata(key, stored) || !network::is_removal(stored)) return false;
        // A record the store would not delete is tried again by a later walk.
        if (!is_expired(stored.expiry, now) || persistence_.remove(key, stored)) {
            stored_records_.keep(stored.expiry);
            return false;
        }
        return true;
    } else {
        return false;
    }
}

template <typename P>
bool cache<P>::stored_removal(const id& key, std::uint64_t now, network::entry_metadata& out) {
    network::entry_metadata stored;
    if (!stored_metadata(key, stored) || !is_unexpired_removal(stored, now)) return false;
    out = std::move(stored);
    return true;
}

template <typename P>
bool cache<P>::stored_metadata(const id& key, network::entry_metadata& out) {
    if constexpr (P::persistent) {
        return !persistence_.lookup_metadata(key, out);
    } else {
        return false;
    }
}

template <typename P>
error_code cache<P>::expire_if_due(const id& key, std::uint64_t now, bool& removed) {
    removed = false;
    read_guard lock(lock_);
    reader hold;
    if (!entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
    return expire_entry(key, now, hold, removed);
}

template <typename P>
void cache<P>::drop_stale_queue_entries() {
    if (!eviction_queue_.worth_dropping_stale()) return;
    read_guard lock(lock_);
    eviction_queue_.drop_stale([this](const id& key) {
        reader hold;
        return entries_.find(hold, key) && hold->second.content != nullptr;
    });
}

template <typename P>
cache_statistics cache<P>::statistics() const {
    cache_statistics result;
    result.persisted_bytes = persistence_.stored_bytes();
    {
        read_guard lock(lock_);
        // Records pushed out of the index stay in the table until forgotten
        // (a few, but for a record replaced since, which the queue still names).
        const std::uint64_t size = entries_.size();
        const std::uint64_t records = std::min<std::uint64_t>(size, records_.size() + pushed_out_.unsafe_size());
        result.entries = static_cast<std::uint32_t>(size - records);
        result.removal_records = records;
        result.removal_record_bytes = records_.bytes();
    }
    const resident_figures figures = resident();
    result.resident_size = figures.size;
    result.resident_count = figures.count;
    return result;
}

}  // namespace kel::kernel
