// kel::kernel::migrator, the service "migrator": pushes ranges of entries
// to the peer that now owns them, and hands over those the node no longer
// holds. Its queue and thread are the range
// worker's (range_worker.hpp); the work on each request is the migration
// itself, which the kernel master control program supplies.
#pragma once

#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "kernel/range_worker.hpp"

#include <cstdint>

namespace kel::kernel {

namespace detail {

struct migration_request {
    std::uint8_t kind = 0;  // 0: migrate; otherwise the stop's wake-up item
    // Set for the node's own hand-over of `range`, which it no longer holds
    // (`requester` is then the node itself); otherwise `requester` asked
    // for `range`.
    bool hand_over = false;
    node_info requester;
    chord::interval range;
    std::uint64_t last_update = 0;  // the requester's, microseconds since 1970
};

}  // namespace detail

using migrator = range_worker<detail::migration_request>;

}  // namespace kel::kernel
