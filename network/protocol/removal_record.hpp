// Removal records: how a removed entry stays known to the ring for a while.
#pragma once

#include "network/protocol/entry.hpp"

#include <cstdint>

namespace kel::network {

// A removal record stands where a removed entry was, so that an older copy
// of the entry (a replica that missed the removal, a store a node restarts
// on) never overrides the removal. It is an entry version like any other:
// its timestamp xmin.time is the removal's time, and range migration and
// replication compare and hand it over as they do entries. It keeps the
// alias (the identifier's check), an empty content and no compression mark;
// xmax.time holds the removal's time too, which marks the record (entries
// that a statement writes have xmax 0). It expires `retention` after the
// removal: from then on the removal is forgotten. Readers of entries take a
// removal record for an absent entry.
inline bool is_removal(const entry_metadata& metadata) noexcept { return metadata.xmax.time != 0; }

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

}  // namespace kel::network
