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
    for (const id& key : keys) {
        if (walked++ % load_check_interval == 0) {
            if (const error_code error = abandoned()) return error;
        }
        writer hold;
        entries_.insert(hold, key);
        if (persistence_.read_metadata(key, hold->second.metadata)) {
            log::log(log::log_level::error, boost::format("could not load metadata for key %x") % key);
            entries_.erase(hold);
            continue;
        }
        index_expiry(key, false, network::is_removal(hold->second.metadata), hold->second.metadata.expiry);
        ++indexed;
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
            if (removed) return make_error_code(kernel_error::not_found);
            // The hold was given up when the entry turned out not to be
            // expired any more after retaking it: look it up again.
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
    const error_code error = remove_entry(key, retaken);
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
    const bool record = network::is_removal(entry.metadata);
    index_expiry(key, record, record, 0);
    entries_.erase(hold);
    return {};
}

template <typename P>
error_code cache<P>::record_removal(const id& key, writer& hold, std::uint64_t now) {
    network::entry_record& entry = hold->second;
    const std::uint64_t retention = std::chrono::duration_cast<std::chrono::microseconds>(removal_retention).count();
    // Later than the version it removes, whatever the clock of the node
    // that wrote that version said.
    const std::uint64_t removed_at =
        std::max(now != 0 ? now : sys::high_resolution_now(), entry.metadata.xmin.time + 1);
    network::entry_record record{make_buffer(),
                                 network::make_removal_metadata(entry.metadata.alias, removed_at, retention)};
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
    index_expiry(key, false, true, entry.metadata.expiry);
    return {};
}

template <typename P>
std::uint64_t cache<P>::forget_removal_records(std::uint64_t now) {
    std::vector<id> due = records_.take_expired(now);
    const std::uint64_t kept = records_.size();
    if (kept > removal_record_limit()) {
        const std::vector<id> oldest = records_.take_earliest(kept - removal_record_limit());
        due.insert(due.end(), oldest.begin(), oldest.end());
    }
    if (due.empty()) return 0;
    std::uint64_t forgotten = 0;
    read_guard lock(lock_);
    for (const id& key : due) {
        writer hold;
        // A record replaced by an entry since left the index on its own.
        if (!entries_.find(hold, key) || !network::is_removal(hold->second.metadata)) continue;
        if (const error_code error = remove_entry(key, hold)) {
            log::log(log::log_level::warning,
                     boost::format("could not forget the removal record %x: %s") % key % error.message());
            records_.set_expiry(key, hold->second.metadata.expiry);
            continue;
        }
        ++forgotten;
    }
    return forgotten;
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
        const std::uint64_t records = records_.size();
        const std::uint64_t size = entries_.size();
        result.entries = static_cast<std::uint32_t>(size > records ? size - records : 0);
        result.removal_records = records;
        result.removal_record_bytes = records * removal_record_footprint;
    }
    const resident_figures figures = resident();
    result.resident_size = figures.size;
    result.resident_count = figures.count;
    return result;
}

}  // namespace kel::kernel
