// Removal records: how a removed entry stays known to the ring for a while.
#pragma once

#include "network/protocol/entry.hpp"

#include <algorithm>
#include <cstdint>

namespace kel::network {

// A removal record stands where a removed or expired entry was, so that an
// older copy of the entry (a replica that missed the removal, a store a node
// restarts on) never overrides the removal. It is an entry version like any
// other: its timestamp xmin.time is the removal's time, and range migration
// and replication compare and hand it over as they do entries. It keeps the
// alias (the identifier's check) where there was one, an empty content and
// no mark;
// xmax.time holds the removal's time too, which marks the record (entries
// that a statement writes have xmax 0). It expires `retention` after the
// removal: from then on the removal is forgotten. Readers of entries take a
// removal record for an absent entry.
inline bool is_removal(const entry_metadata& metadata) noexcept { return metadata.xmax.time != 0; }

// A removal of a key the node held nothing of leaves a record without an
// alias.
// REQUIRES: removed_at != 0.
inline entry_metadata make_removal_metadata(const shared_buffer& alias, std::uint64_t removed_at,
                                            std::uint64_t retention) {
    entry_metadata metadata;
    metadata.alias = alias;
    metadata.expiry = removed_at + retention;
    metadata.xmin = {removed_at, 0};
    metadata.xmax = {removed_at, 0};
    return metadata;
}

// The removal record an entry leaves once it has expired: in the order of
// versions it comes right after the version itself, so that it outweighs
// every older version and no write made after that version, whether before
// or after the expiry (a node that missed such a write still holds the
// expiring version, and its record must not undo the write). Every node that
// holds the version makes the same record, so that their copies compare
// equal. It is kept `retention` after the expiry.
// REQUIRES: expired.expiry != 0.
inline entry_metadata make_expiry_metadata(const entry_metadata& expired, std::uint64_t retention) {
    entry_metadata metadata = make_removal_metadata(expired.alias, expired.xmin.time + 1, retention);
    metadata.expiry = std::max(expired.expiry, expired.xmin.time + 1) + retention;
    return metadata;
}

}  // namespace kel::network
