// kel::kernel::cache<P>: the removal statements. Included by cache.hpp.
//
// remove, remove_if and find_remove leave a removal record; an entry that is
// a record already is absent to them (kernel error 1). remove and
// find_remove leave one for an absent or expired entry too, and answer
// kernel error 1 as they did.
#pragma once

namespace kel::kernel {

template <typename P>
error_code cache<P>::remove(const id& key, std::uint64_t now) {
    read_guard lock(lock_);
    last_update_.raise(now);
    writer hold;
    if (!entries_.find(hold, key) || network::is_removal(hold->second.metadata)) {
        hold.release();
        return remove_absent(key, now);
    }
    const std::uint64_t expiry = hold->second.metadata.expiry;
    if (!is_expired(expiry, now)) return record_removal(key, hold, now);
    // A removal's record, even for one that replaced nothing: what a client
    // asked to remove stays removed, writes elsewhere before it included.
    if (const error_code error = record_removal(key, hold, now)) return error;
    // The client hears what expiry would have told it.
    log::log(log::log_level::debug, boost::format("cannot remove %x: the entry has expired (%s < %s)") % key %
                                        text::format_time_point(expiry) % text::format_time_point(now));
    return make_error_code(kernel_error::not_found);
}

template <typename P>
error_code cache<P>::remove_if(const id& key, std::uint64_t now, const marked_content& comparand,
                               bool& loaded) {
    loaded = false;
    if (comparand.bytes == nullptr) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    read_guard lock(lock_);
    writer hold;
    if (!entries_.find(hold, key) || network::is_removal(hold->second.metadata)) {
        return make_error_code(kernel_error::not_found);
    }
    bool removed = false;
    if (const error_code error = expire_entry(key, now, hold, removed)) return error;
    last_update_.raise(now);
    if (removed) return make_error_code(kernel_error::not_found);
    // An entry found no longer expired after retaking it was let go: hold it
    // again before reading it.
    if (hold.empty() && !entries_.find(hold, key)) return make_error_code(kernel_error::not_found);
    network::entry_record& entry = hold->second;
    if (entry.content == nullptr) {
        if (const error_code error = load_content(key, entry)) return error;
        loaded = true;
    }
    if (!detail::same_content(entry, comparand)) return make_error_code(kernel_error::content_mismatch);
    const std::uint64_t size = entry.content->size();
    if (const error_code error = record_removal(key, hold, now)) return error;
    log::log(log::log_level::detailed, boost::format("conditionally removed entry %x: size %s") % key %
                                           text::format_size(size, "B", 1024.0));
    return {};
}

namespace detail {

inline bool same_version(const network::entry_metadata& a, const network::entry_metadata& b) noexcept {
    return a.size == b.size && a.expiry == b.expiry && a.xmin.time == b.xmin.time && a.xmin.aux == b.xmin.aux &&
           a.xmax.time == b.xmax.time && a.xmax.aux == b.xmax.aux;
}

}  // namespace detail

template <typename P>
error_code cache<P>::remove_unchanged(const id& key, const network::entry_metadata& moved) {
    read_guard lock(lock_);
    writer hold;
    if (entries_.insert(hold, key)) {
        // Absent from memory: a removal record that the store alone holds
        // leaves from there, while the element held keeps a put of the key
        // from writing the store meanwhile.
        network::entry_metadata stored;
        error_code result = make_error_code(kernel_error::not_found);
        if (stored_removal(key, 0, stored)) {
            result = detail::same_version(stored, moved) ? persistence_.remove(key, stored)
                                                         : make_error_code(kernel_error::conflict);
        }
        entries_.erase(hold);
        return result;
    }
    if (!detail::same_version(hold->second.metadata, moved)) return make_error_code(kernel_error::conflict);
    return remove_entry(key, hold);
}

template <typename P>
error_code cache<P>::remove_all() {
    error_code result;
    {
        write_guard lock(lock_);
        clear_memory();
        last_update_.raise(sys::high_resolution_now());
        log::log(log::log_level::warning, boost::format("removed all the entries from the cache as requested"));
        result = persistence_.purge();
        aliases_.on_remove_all();
    }
    return result;
}

}  // namespace kel::kernel
