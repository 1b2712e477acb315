// Which keys of a range move to a peer, or are copied from it, judged by the
// entries' timestamps (metadata.xmin.time). Pure functions over metadata
// maps; the caller reads the maps.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "kernel/range_peer.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace kel::kernel {

// A range is compared with a peer's this many keys at a time: the metadata
// of one part, both sides', is all a pull or a migration check holds at
// once, whatever the range holds (a range of 200,000 keys held about 60 MB
// of metadata maps at once on every pass).
constexpr std::size_t keys_per_comparison = 4096;

// The local keys to migrate, ascending: those the peer lacks, and those it
// holds with an older timestamp. A key the peer listed but did not describe
// stays: its copy there may be newer.
std::deque<id> keys_to_migrate(const peer_metadata& remote, const metadata_map& local);

// The peer's keys to copy here, ascending: those missing from `local`, and
// those whose local timestamp is older than the peer's.
std::deque<id> keys_to_replicate(const metadata_map& remote, const metadata_map& local);

// The metadata of each key of `keys` in `entries` at `now`. A key that is
// absent or expired is left out: listed moments ago, it may have been
// removed, moved away or expired since, a normal race under churn. Those
// are only counted, in *gone when given; any other failure is logged. Takes
// the cache lock per key.
template <typename Cache>
metadata_map get_local_metadata(Cache& entries, const std::vector<id>& keys, std::uint64_t now,
                                std::size_t* gone = nullptr) {
    metadata_map result;
    for (const id& key : keys) {
        network::entry_metadata metadata;
        if (const boost::system::error_code error = entries.find_metadata(key, now, metadata)) {
            if (error == make_error_code(kernel_error::not_found)) {
                if (gone != nullptr) ++*gone;
            } else {
                log::log(log::log_level::error,
                         boost::format("could not get local metadata for %x: %s") % key % error.message());
            }
            continue;
        }
        result[key] = std::move(metadata);
    }
    return result;
}

}  // namespace kel::kernel
