/*
 * Selects keys by comparing timestamps in opposite directions for the two transfers; both
 * comparisons are strict, so equal copies stay put.
 */
#include "kernel/range_selection.hpp"

namespace kel::kernel {

std::deque<id> keys_to_migrate(const peer_metadata& remote, const metadata_map& local) {
    std::deque<id> result;
    // Results ascend only because the map iterates in key order.
    for (const auto& [key, metadata] : local) {
        const auto there = remote.described.find(key);
        if (there != remote.described.end()) {
            if (there->second.xmin.time < metadata.xmin.time) result.push_back(key);
        } else if (remote.undescribed.count(key) == 0) {
            result.push_back(key);
        }
    }
    return result;
}

std::deque<id> keys_to_replicate(const metadata_map& remote, const metadata_map& local) {
    std::deque<id> result;
    for (const auto& [key, metadata] : remote) {
        const auto here = local.find(key);
        // Against a local time of 100, a remote 101 is copied, 100 or 99 is not.
        if (here == local.end() || here->second.xmin.time < metadata.xmin.time) result.push_back(key);
    }
    return result;
}

}  // namespace kel::kernel
