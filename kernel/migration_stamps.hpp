// kel::kernel::migration_stamps, what lets the migrator skip the check of a
// range that has not changed on either side.
//
// A migration check of a requester's range ends "settled" when every key
// was described and every key to move was moved. Until the requester or this
// node writes again (their last-update times), or the requester's range
// moves, the same check would find nothing to move: it is skipped. A
// requester that restarts comes back with another last-update time, and a
// time of 0 (an empty transient node) is never covered. Used by the
// migrator's thread only.
#pragma once

#include "core/interval.hpp"
#include "kernel/id_hash.hpp"

#include <cstdint>
#include <unordered_map>

namespace kel::kernel {

// The state a check was made in.
struct migration_stamp {
    chord::interval range;
    std::uint64_t requester_update = 0;  // the requester's last-update time
    std::uint64_t own_update = 0;        // this node's, read before the check
};

class migration_stamps {
public:
    bool covers(const id& requester, const migration_stamp& now) const {
        const auto found = settled_.find(requester);
        return now.requester_update != 0 && found != settled_.end() && same(found->second, now);
    }
    void record(const id& requester, const migration_stamp& settled) { settled_[requester] = settled; }

private:
    static bool same(const migration_stamp& a, const migration_stamp& b) {
        return a.range.begin == b.range.begin && a.range.end == b.range.end &&
               a.requester_update == b.requester_update && a.own_update == b.own_update;
    }

    std::unordered_map<id, migration_stamp, id_hash> settled_;
};

}  // namespace kel::kernel
