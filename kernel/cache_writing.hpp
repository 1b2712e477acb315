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
    // Written over the old version: it replaced something.
    network::set_replaced_nothing(result.metadata, false);
    return result;
}

inline bool same_alias(const shared_buffer& a, const shared_buffer& b) {
    return a == b || (a != nullptr && b != nullptr && *a == *b);
}

inline marked_content content_of(const network::entry_record& entry) {
    return {entry.content, network::is_compressed(entry.metadata)};
}

}  // namespace detail

// A put from its checks to its change of memory: what it holds and what it
// found. It may end on another thread than the one it began on (a put that
// leaves its store write to go on without its caller).
template <typename P>
struct cache<P>::held_put {
    held_put(reader_writer_lock& cache_lock, const id& k, network::entry_record e, std::uint64_t flags)
        : lock(cache_lock),
          key(k),
          entry(std::move(e)),
          is_update((flags & put_flags::update) != 0),
          is_copy((flags & put_flags::copy) != 0),
          is_update_copy((flags & put_flags::update_copy) != 0),
          // A transient node cannot read a content back: it always keeps it.
          keep_resident(!P::persistent || (flags & put_flags::not_resident) == 0) {}

    // The stored entry the put replaces, for the store; null for a new one.
    const network::entry_metadata* replaced() const {
        if (stored_record) return &*stored_record;
        return inserted ? nullptr : &hold->second.metadata;
    }

    // The entry first, then the cache lock.
    void release() noexcept {
        hold.release();
        lock.unlock();
    }

    handed_read_guard lock;
    writer hold;  // after the lock: let go of first
    const id key;
    network::entry_record entry;  // the new entry
    const bool is_update;
    const bool is_copy;
    const bool is_update_copy;
    const bool keep_resident;
    bool inserted = false;     // the element did not exist before
    bool was_indexed = false;  // the alias index holds the entry's alias before
    bool indexed = false;      // and after
    bool alias_changes = false;
    // The removal record the store alone holds for a new element.
    std::optional<network::entry_metadata> stored_record;
};

template <typename P>
error_code cache<P>::put(const id& key, std::uint64_t now, network::entry_record entry, std::uint64_t flags,
                         std::shared_ptr<deferred_outcome>* deferred) {
    // An update that replaces an entry keeps its alias: only its content is
    // checked here, the alias too once begin_put finds no entry to replace.
    // The record of a removal of a key its node held nothing of has no
    // alias to check.
    const bool is_copy = (flags & put_flags::copy) != 0;
    const bool content_only = is_copy ? network::is_removal(entry.metadata) && entry.metadata.alias == nullptr
                                      : (flags & put_flags::update) != 0;
    if (const error_code error = content_only ? check_entry_content(key, entry) : check_entry(key, entry)) {
        return error;
    }
    if constexpr (P::persistent) {
        if (deferred != nullptr) return put_deferred(key, now, std::move(entry), flags, *deferred);
    }
    held_put put(lock_, key, std::move(entry), flags);
    bool stores = false;
    if (const error_code error = begin_put(put, now, stores); error || !stores) return error;
    error_code stored;
    try {
        stored = persistence_.store(key, put.entry, put.replaced());
    } catch (...) {
        finish_put(put, out_of_memory_error());  // nothing was written: the element goes if new
        throw;
    }
    return finish_put(put, stored);
}

template <typename P>
error_code cache<P>::put_deferred(const id& key, std::uint64_t now, network::entry_record entry, std::uint64_t flags,
                                  std::shared_ptr<deferred_outcome>& deferred) {
    // The transient flavour compiles this too, but never calls it.
    if constexpr (P::persistent) {
        // What the queued write needs is made before the entry is held: a
        // failure to allocate then leaves nothing behind.
        auto put = std::make_shared<held_put>(lock_, key, std::move(entry), flags);
        auto outcome = std::make_shared<deferred_outcome>();
        typename P::stored_callback stored = [this, put, outcome](const error_code& store_error) {
            error_code result;
            try {
                result = finish_put(*put, store_error);
            } catch (const std::bad_alloc& e) {
                log::log(log::log_level::panic,
                         boost::format("memory allocation failed in the kernel: %s") % e.what());
                result = out_of_memory_error();
            }
            put->release();
            outcome->set(result);
        };
        bool stores = false;
        if (const error_code error = begin_put(*put, now, stores); error || !stores) return error;
        persistence_.store_async(key, put->entry, put->replaced(), std::move(stored));
        // Refused or written before store_async returned: the caller hears
        // it as it hears a put that waited.
        error_code done;
        if (outcome->get(done)) return done;
        deferred = std::move(outcome);
    }
    return {};
}

namespace detail {

// A copy as it stands at `now`: an expired entry as the record of its
// expiry, even one that replaced nothing (which rarely travels: it stands
// for nothing where it is held); false for a record past its retention.
inline bool take_standing(network::entry_record& copy, std::uint64_t now) {
    if (!is_expired(copy.metadata.expiry, now)) return true;
    if (network::is_removal(copy.metadata)) return false;
    network::entry_metadata record = network::make_expiry_metadata(copy.metadata, removal_retention_micros);
    if (is_expired(record.expiry, now)) return false;
    copy.content = make_buffer();
    if (copy.content == nullptr) throw std::bad_alloc();
    copy.metadata = std::move(record);
    return true;
}

}  // namespace detail

template <typename P>
error_code cache<P>::begin_put(held_put& put, std::uint64_t now, bool& stores) {
    const id& key = put.key;
    network::entry_record& entry = put.entry;
    // A copy comes without a statement time, yet what has expired counts as
    // removed in its comparisons too.
    const std::uint64_t at = put.is_copy && now == 0 ? sys::high_resolution_now() : now;
    if (put.is_copy && !detail::take_standing(entry, at)) {
        log::log(log::log_level::debug, boost::format("the copy of %x has expired: not added") % key);
        return {};
    }
    put.inserted = entries_.insert(put.hold, key);
    network::entry_record& element = put.hold->second;
    put.was_indexed = !put.inserted && !network::is_removal(element.metadata);
    put.indexed = !network::is_removal(entry.metadata);
    // An update that creates the entry brings its alias: it must name the key.
    if (put.is_update && !put.is_copy && !put.was_indexed) {
        if (const error_code error = check_entry(key, entry)) {
            if (put.inserted) entries_.erase(put.hold);
            return error;
        }
    }
    if (put.was_indexed && !put.is_update) {
        if (!is_expired(element.metadata.expiry, now)) {
            log::log(log::log_level::error, boost::format("the entry %x already exists, put aborted") % key);
            return make_error_code(kernel_error::already_exists);
        }
        log::log(log::log_level::debug, boost::format("entry %x has expired: forcing update (%s < %s)") % key %
                                            text::format_time_point(element.metadata.expiry) %
                                            text::format_time_point(now));
    }
    if (!put.inserted && put.is_copy) {
        // An expired entry is weighed as the record of its expiry, even one
        // that replaced nothing.
        network::entry_metadata held = element.metadata;
        network::set_replaced_nothing(held, false);
        network::entry_metadata standing;
        if (standing_version(held, at, standing) && standing.xmin.time >= entry.metadata.xmin.time) {
            log::log(log::log_level::debug, boost::format("entry %x is at least as new as its copy: kept") % key);
            // A copy older than the held version itself shows that an older
            // version exists after all: the expired version leaves its record.
            const bool older_exists = element.metadata.xmin.time > entry.metadata.xmin.time;
            if (older_exists && !network::is_removal(held) && is_expired(held.expiry, at)) {
                last_update_.raise(at);
                return leave_expired(key, put.hold, at, true);
            }
            return {};
        }
    }
    // A removal record pushed out of memory outweighs an older copy from
    // the store. Besides copies, only a put with an expiry looks, to learn
    // whether it replaces nothing: another put of a new key would pay a
    // store read for it, and over such a record it only counts one stored
    // entry too many until the next start counts them anew.
    network::entry_metadata stored;
    const bool expires = entry.metadata.expiry != 0 && !network::is_removal(entry.metadata);
    if (put.inserted && (put.is_copy || expires) && stored_metadata(key, stored)) {
        if (put.is_copy && is_unexpired_removal(stored, at) && stored.xmin.time >= entry.metadata.xmin.time) {
            log::log(log::log_level::debug, boost::format("entry %x was removed after its copy: kept removed") % key);
            entries_.erase(put.hold);
            return {};
        }
        put.stored_record = std::move(stored);
    }
    if (!is_history_alias(entry.metadata.alias)) last_update_.raise(now);

    if (!put.is_copy && is_expired(entry.metadata.expiry, now)) {
        log::log(log::log_level::debug, boost::format("put/update: new entry %x is already expired: not added (%s < %s)") %
                                            key % text::format_time_point(entry.metadata.expiry) %
                                            text::format_time_point(now));
        if (put.inserted) {
            entries_.erase(put.hold);
            return {};
        }
        // A version written expired removes the one it replaces, as a
        // removal would; a record stays as it is. A failed store keeps the
        // old entry rather than let it come back after a restart.
        return put.was_indexed ? record_removal(key, put.hold, now) : error_code();
    }
    // Only a version with an expiry that finds nothing of its key here, no
    // entry and no record, replaced nothing; a copy besides must have
    // replaced nothing where it comes from, and an update's copy may not
    // have: the node that ran it may have written over a version this node
    // never held.
    const bool over_nothing = put.inserted && !put.stored_record && expires && !put.is_update_copy;
    network::set_replaced_nothing(entry.metadata,
                                  over_nothing && (!put.is_copy || network::replaced_nothing(entry.metadata)));

    if (put.was_indexed && put.is_update && !put.is_copy) entry.metadata.alias = element.metadata.alias;
    // A put over an expired entry and a copy may bring another alias.
    put.alias_changes = put.was_indexed && !detail::same_alias(element.metadata.alias, entry.metadata.alias);
    // The same alias keeps the entry's own buffer: the request's goes.
    if (put.was_indexed && !put.alias_changes) entry.metadata.alias = element.metadata.alias;
    stores = true;
    return {};
}

template <typename P>
void cache<P>::end_put(held_put& put) {
    network::entry_record& element = put.hold->second;
    // The old alias leaves the index before the entry forgets it.
    if (put.was_indexed && (put.alias_changes || !put.indexed)) aliases_.on_remove(element.metadata.alias);
    element.metadata = put.entry.metadata;
    // A removal record is never resident.
    if (put.keep_resident && put.indexed) {
        make_resident(put.key, element, std::move(put.entry.content));
    } else if (element.content != nullptr) {
        drop_resident(element);
        eviction_queue_.note_leftover();
    }
    if (put.indexed && (!put.was_indexed || put.alias_changes)) aliases_.on_put(element.metadata.alias);
    reindex(put.key, !put.inserted && !put.was_indexed, &element.metadata);
    // A copy (a moved or replicated entry) comes without a statement time
    // but changes what this node holds: its successor, which replicates it,
    // learns of the change through the last-update time.
    if (put.is_copy && !is_history_alias(element.metadata.alias)) last_update_.raise(sys::high_resolution_now());
}

template <typename P>
error_code cache<P>::finish_put(held_put& put, const error_code& stored) {
    if (stored) {
        if (put.inserted) entries_.erase(put.hold);
        return stored;
    }
    end_put(put);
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
        if (const error_code error = leave_expired(key, hold, now, false)) return error;
        return make_error_code(kernel_error::not_found);
    }
    if (is_expired(expiry, now)) {
        previous = detail::content_of(hold->second);
        return record_removal(key, hold, now);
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
        return record_removal(key, hold, now);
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
    last_update_.raise(now);
    if (const error_code error = lookup_live(key, hold, loaded)) {
        log::log(log::log_level::debug,
                 boost::format("find_remove: the entry %x was not found (%s)") % key % error.message());
        return error == make_error_code(kernel_error::not_found) ? remove_absent(key, now) : error;
    }
    const std::uint64_t expiry = hold->second.metadata.expiry;
    const marked_content removed = detail::content_of(hold->second);
    const error_code error = record_removal(key, hold, now);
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
        // Expired before: what its expiry leaves; expired now: a removal.
        return is_expired(current, now) ? leave_expired(key, hold, now, false) : record_removal(key, hold, now);
    }
    network::entry_metadata changed = hold->second.metadata;
    changed.expiry = expiry;
    if (now != 0) changed.xmin.time = now;
    network::set_replaced_nothing(changed, false);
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
