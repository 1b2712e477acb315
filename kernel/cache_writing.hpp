// kel::kernel::cache<P>: the writing statements. Included by cache.hpp.
//
// Each holds the cache lock as reader and its entry as writer for its whole
// run, stores before it changes memory, and raises the last-update time once
// it has found its entry. Every content change stamps the entry with the
// statement's time, so that replicas and migrations see the newer write.
// A removal record is an absent entry to them, except to put with
// put_flags::copy, which compares it by time like any version.
#pragma once

namespace kel::kernel {

namespace detail {

// The entry after a content change: new content, its length and mark, new
// expiry, and the statement's time as the time of the last write (kept when 0).
inline network::entry_record replaced_content(const network::entry_record& old, const marked_content& content,
                                              std::uint64_t expiry, std::uint64_t now) {
    network::entry_record result = old;
    result.content = content.bytes;
    result.metadata.size = content.bytes->size();
    network::set_compressed(result.metadata, content.compressed);
    result.metadata.expiry = expiry;
    if (now != 0) result.metadata.xmin.time = now;
    return result;
}

inline bool same_alias(const shared_buffer& a, const shared_buffer& b) {
    return a == b || (a != nullptr && b != nullptr && *a == *b);
}

inline marked_content content_of(const network::entry_record& entry) {
    return {entry.content, network::is_compressed(entry.metadata)};
}

}  // namespace detail

template <typename P>
error_code cache<P>::put(const id& key, std::uint64_t now, network::entry_record entry, std::uint64_t flags) {
    const bool is_update = (flags & put_flags::update) != 0;
    const bool is_copy = (flags & put_flags::copy) != 0;
    // A transient node cannot read a content back: it always keeps it.
    const bool keep_resident = !P::persistent || (flags & put_flags::not_resident) == 0;
    if (const error_code error = (is_update && !is_copy) ? check_entry_content(key, entry) : check_entry(key, entry)) {
        return error;
    }

    read_guard lock(lock_);
    writer hold;
    const bool inserted = entries_.insert(hold, key);
    network::entry_record& element = hold->second;
    // Whether the alias index holds the entry's alias before and after.
    const bool was_indexed = !inserted && !network::is_removal(element.metadata);
    const bool indexed = !network::is_removal(entry.metadata);
    if (was_indexed && !is_update) {
        if (!is_expired(element.metadata.expiry, now)) {
            log::log(log::log_level::error, boost::format("the entry %x already exists, put aborted") % key);
            return make_error_code(kernel_error::already_exists);
        }
        log::log(log::log_level::debug, boost::format("entry %x has expired: forcing update (%s < %s)") % key %
                                            text::format_time_point(element.metadata.expiry) %
                                            text::format_time_point(now));
    }
    if (!inserted && is_copy && !is_expired(element.metadata.expiry, now) &&
        element.metadata.xmin.time >= entry.metadata.xmin.time) {
        log::log(log::log_level::debug, boost::format("entry %x is at least as new as its copy: kept") % key);
        return {};
    }
    last_update_.raise(now);

    if (is_expired(entry.metadata.expiry, now)) {
        log::log(log::log_level::debug, boost::format("put/update: new entry %x is already expired: not added (%s < %s)") %
                                            key % text::format_time_point(entry.metadata.expiry) %
                                            text::format_time_point(now));
        if (inserted) {
            entries_.erase(hold);
            return {};
        }
        // The old entry goes; a failed removal keeps it rather than let it
        // come back from the store after a restart.
        return remove_entry(key, hold);
    }

    if (was_indexed && is_update && !is_copy) entry.metadata.alias = element.metadata.alias;
    // A put over an expired entry and a copy may bring another alias.
    const bool alias_changes = was_indexed && !detail::same_alias(element.metadata.alias, entry.metadata.alias);
    // The same alias keeps the entry's own buffer: the request's goes.
    if (was_indexed && !alias_changes) entry.metadata.alias = element.metadata.alias;
    if (const error_code error = persistence_.store(key, entry, inserted ? nullptr : &element.metadata)) {
        if (inserted) entries_.erase(hold);
        return error;
    }
    // The old alias leaves the index before the entry forgets it.
    if (was_indexed && (alias_changes || !indexed)) aliases_.on_remove(element.metadata.alias);
    element.metadata = entry.metadata;
    if (keep_resident) {
        make_resident(key, element, std::move(entry.content));
    } else if (element.content != nullptr) {
        drop_resident(element);
        eviction_queue_.note_leftover();
    }
    if (indexed && (!was_indexed || alias_changes)) aliases_.on_put(element.metadata.alias);
    count_removal_record(!inserted && !was_indexed, !indexed);
    expiries_.set_expiry(key, element.metadata.expiry);
    // A copy (a moved or replicated entry) comes without a statement time
    // but changes what this node holds: its successor, which replicates it,
    // learns of the change through the last-update time.
    if (is_copy) last_update_.raise(sys::high_resolution_now());
    return {};
}

template <typename P>
error_code cache<P>::find_update(const id& key, std::uint64_t now, std::uint64_t expiry,
                                 const marked_content& content, marked_content& previous, bool& loaded) {
    if (content.bytes == nullptr || content.bytes->empty()) {
        log::log(log::log_level::error, boost::format("find_update: empty target supplied for %x") % key);
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    read_guard lock(lock_);
    writer hold;
    if (const error_code error = lookup_live(key, hold, loaded)) {
        log::log(log::log_level::debug,
                 boost::format("find_update: the entry %x was not found (%s)") % key % error.message());
        return error;
    }
    last_update_.raise(now);
    if (is_expired(hold->second.metadata.expiry, now)) {
        if (const error_code error = remove_entry(key, hold)) return error;
        return make_error_code(kernel_error::not_found);
    }
    if (is_expired(expiry, now)) {
        previous = detail::content_of(hold->second);
        return remove_entry(key, hold);
    }
    network::entry_record replaced = detail::replaced_content(hold->second, content, expiry, now);
    if (const error_code error = persistence_.store(key, replaced, &hold->second.metadata)) {
        log::log(log::log_level::error,
                 boost::format("find_update: cannot persist the entry %x: %s, aborting") % key % error.message());
        return error;
    }
    previous = detail::content_of(hold->second);
    resident_size_.add(content.bytes->size() - previous.bytes->size());
    hold->second = std::move(replaced);
    expiries_.set_expiry(key, expiry);
    return {};
}

template <typename P>
error_code cache<P>::compare_and_swap(const id& key, std::uint64_t now, std::uint64_t expiry,
                                      const marked_content& content, const marked_content& comparand,
                                      marked_content& previous, bool& loaded) {
    const auto invalid = [&](const char* what) {
        log::log(log::log_level::error, boost::format(what) % key);
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    };
    if (content.bytes == nullptr || content.bytes->empty()) {
        return invalid("compare_and_swap: empty new content supplied for %x");
    }
    if (comparand.bytes == nullptr || comparand.bytes->empty()) return invalid("compare_and_swap: empty comparand supplied for %x");

    read_guard lock(lock_);
    // The read lookup applies expiry and loads; the comparison and the swap
    // need the entry as writer, so it is retaken and loaded again if an
    // eviction came in between.
    error_code error;
    writer hold;
    {
        reader read_hold;
        error = lookup_read(key, now, read_hold, loaded);
    }
    if (!error) {
        bool reloaded = false;
        error = lookup_live(key, hold, reloaded);
        loaded = loaded || reloaded;
    }
    if (error) {
        log::log(log::log_level::debug,
                 boost::format("compare_and_swap: the entry %x was not found (%s)") % key % error.message());
        return error;
    }
    previous = detail::content_of(hold->second);
    if (!detail::same_content(hold->second, comparand)) return {};

    last_update_.raise(now);
    if (is_expired(expiry, now)) {
        log::log(log::log_level::debug,
                 boost::format("compare_and_swap: the entry %x has expired and has been removed (%s < %s)") % key %
                     text::format_time_point(expiry) % text::format_time_point(now));
        // The previous content stays in the answer: it equals the comparand,
        // which tells the caller that the swap (here a removal) took place.
        return remove_entry(key, hold);
    }
    network::entry_record replaced = detail::replaced_content(hold->second, content, expiry, now);
    if (const error_code store_error = persistence_.store(key, replaced, &hold->second.metadata)) {
        log::log(log::log_level::error, boost::format("compare_and_swap: cannot persist the entry %x: %s, aborting") %
                                            key % store_error.message());
        previous = {};
        return store_error;
    }
    resident_size_.add(content.bytes->size() - previous.bytes->size());
    hold->second = std::move(replaced);
    expiries_.set_expiry(key, expiry);
    return {};
}

template <typename P>
error_code cache<P>::find_remove(const id& key, std::uint64_t now, marked_content& content, bool& loaded) {
    read_guard lock(lock_);
    writer hold;
    if (const error_code error = lookup_live(key, hold, loaded)) {
        log::log(log::log_level::debug,
                 boost::format("find_remove: the entry %x was not found (%s)") % key % error.message());
        return error;
    }
    last_update_.raise(now);
    const std::uint64_t expiry = hold->second.metadata.expiry;
    const marked_content removed = detail::content_of(hold->second);
    const error_code error = is_expired(expiry, now) ? remove_entry(key, hold) : record_removal(key, hold, now);
    if (error) {
        log::log(log::log_level::error,
                 boost::format("find_remove: could not remove entry %x: %s") % key % error.message());
        return error;
    }
    content = removed;
    if (is_expired(expiry, now)) {
        log::log(log::log_level::debug, boost::format("find_remove: entry %x has expired and has been removed (%s < %s)") %
                                            key % text::format_time_point(expiry) % text::format_time_point(now));
        return make_error_code(kernel_error::not_found);
    }
    log::log(log::log_level::detailed, boost::format("removed entry %x after find: size %s") % key %
                                           text::format_size(removed.bytes->size(), "B", 1024.0));
    return {};
}

template <typename P>
error_code cache<P>::expires_at(const id& key, std::uint64_t now, std::uint64_t expiry) {
    read_guard lock(lock_);
    writer hold;
    if (!entries_.find(hold, key) || network::is_removal(hold->second.metadata)) {
        return make_error_code(kernel_error::not_found);
    }
    last_update_.raise(now);
    const std::uint64_t current = hold->second.metadata.expiry;
    if (is_expired(current, now) || is_expired(expiry, now)) {
        const std::uint64_t earlier = (current == 0 || expiry < current) ? expiry : current;
        log::log(log::log_level::debug, boost::format("expires_at: entry %x has expired and has been removed (%s <= %s)") %
                                            key % text::format_time_point(earlier) % text::format_time_point(now));
        return remove_entry(key, hold);
    }
    network::entry_metadata changed = hold->second.metadata;
    changed.expiry = expiry;
    if (now != 0) changed.xmin.time = now;
    // The stored record follows, so a restart does not bring the old expiry back.
    if (const error_code error = persistence_.store_metadata(key, changed)) {
        log::log(log::log_level::error,
                 boost::format("expires_at: cannot persist the entry %x: %s, aborting") % key % error.message());
        return error;
    }
    hold->second.metadata = std::move(changed);
    expiries_.set_expiry(key, expiry);
    return {};
}

}  // namespace kel::kernel
