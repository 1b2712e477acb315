// kel::kernel::cache<P>: the reading statements. Included by cache.hpp.
//
// A read may still change the cache: find removes an entry it finds expired
// and makes a content resident when it loads it.
#pragma once

#include <algorithm>

namespace kel::kernel {

template <typename P>
error_code cache<P>::find(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded) {
    read_guard lock(lock_);
    reader hold;
    const error_code error = lookup_read(key, now, hold, loaded);
    network::entry_metadata stored;
    if (error == make_error_code(kernel_error::not_found) && stored_removal(key, now, stored)) {
        shared_buffer empty = make_buffer();
        if (empty == nullptr) throw std::bad_alloc();
        out = {std::move(empty), std::move(stored)};
        return {};
    }
    if (error) {
        log::log(log::log_level::detailed, boost::format("find: the entry %x was not found (%s)") % key % error.message());
        return error;
    }
    out = hold->second;
    // A removal record keeps no content in memory; its content is empty.
    if (out.content == nullptr) out.content = make_buffer();
    if (out.content == nullptr) throw std::bad_alloc();
    return {};
}

namespace detail {

// find_next and find_previous: the neighbour in the store's key order, three
// attempts when neighbours vanish (removed, or expired and removed by find);
// removal records are passed over.
template <typename Cache, typename Step>
error_code find_adjacent(Cache& cache, const id& key, std::uint64_t now, network::entry_record& out, bool& loaded,
                         Step next_key, const char* what) {
    error_code error = make_error_code(kernel_error::conflict);
    id from = key;
    for (int attempt = 0; attempt < 3;) {
        id neighbour;
        error = next_key(from, neighbour);
        if (error) break;
        error = cache.find(neighbour, now, out, loaded);
        if (!error && network::is_removal(out.metadata)) {
            from = neighbour;
            continue;
        }
        if (error != make_error_code(kernel_error::not_found)) break;
        error = make_error_code(kernel_error::conflict);
        ++attempt;
    }
    if (error) log::log(log::log_level::debug, boost::format(what) % key % error.message());
    return error;
}

}  // namespace detail

template <typename P>
error_code cache<P>::find_next(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded) {
    return detail::find_adjacent(
        *this, key, now, out, loaded,
        [&](const id& from, id& neighbour) {
            read_guard lock(lock_);
            return persistence_.next_key(from, neighbour);
        },
        "find_next: could not find the entry after %x: %s");
}

template <typename P>
error_code cache<P>::find_previous(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded) {
    return detail::find_adjacent(
        *this, key, now, out, loaded,
        [&](const id& from, id& neighbour) {
            read_guard lock(lock_);
            return persistence_.previous_key(from, neighbour);
        },
        "find_previous: could not find the entry before %x: %s");
}

template <typename P>
error_code cache<P>::find_metadata(const id& key, std::uint64_t now, network::entry_metadata& out) {
    read_guard lock(lock_);
    reader hold;
    if (!entries_.find(hold, key)) {
        return stored_removal(key, now, out) ? error_code() : make_error_code(kernel_error::not_found);
    }
    return standing_version(hold->second.metadata, now, out) ? error_code() : make_error_code(kernel_error::not_found);
}

template <typename P>
error_code cache<P>::find_range(const chord::interval& range, std::uint64_t now, std::vector<id>& out,
                                std::size_t limit) {
    out.clear();
    const error_code error = find_range_in_parts(range, now, range_slice, [&](const std::vector<id>& part) {
        const std::size_t taken = std::min(part.size(), limit - out.size());
        out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(taken));
        return out.size() < limit;
    });
    if (error) {
        out.clear();
        return error;
    }
    std::sort(out.begin(), out.end());
    return {};
}

template <typename P>
error_code cache<P>::find_range_in_parts(const chord::interval& range, std::uint64_t now, std::size_t most,
                                         const range_part_visitor& visit) {
    // The walk follows the store's key order from just after the range's
    // beginning, around the ring: first the keys at or above that start,
    // then those below it. A key's distance from the start grows along each
    // leg, so the first key beyond the range's end ends the leg.
    const id start = range.begin + id{1, 0, 0, 0};
    const id span = range.end - start;  // the greatest distance inside the range
    error_code error;
    std::vector<id> part;
    // False once the listing is complete, the visitor ended it, or the store failed.
    const auto walk = [&](id from, const id* below) {
        for (;;) {
            part.clear();
            std::size_t walked = 0;
            bool complete = false;
            {
                read_guard lock(lock_);
                error = persistence_.walk_from(from, most, [&](const id& key, const auto& read_metadata) {
                    ++walked;
                    from = key;
                    if ((below != nullptr && !(key < *below)) || span < key - start) {
                        complete = true;
                        return false;
                    }
                    // Memory lacks only the records the store alone keeps.
                    reader hold;
                    network::entry_metadata stored;
                    const bool listed = entries_.find(hold, key)
                                            ? stands_at(hold->second.metadata, now)
                                            : !read_metadata(stored) && is_unexpired_removal(stored, now);
                    if (listed) part.push_back(key);
                    return true;
                });
            }
            if (error) return false;
            if (!part.empty() && !visit(part)) return false;
            if (complete) return false;
            if (walked < most) return true;
            from = from + id{1, 0, 0, 0};
            // The last key of the store: nothing lies above it.
            if (from == id{}) return true;
        }
    };
    if (walk(start, nullptr) && start != id{}) walk(id{}, &start);
    if (error) {
        log::log(log::log_level::error,
                 boost::format("find_range: cannot list the range ]%x]: %s") % range % error.message());
    }
    return error;
}

}  // namespace kel::kernel
