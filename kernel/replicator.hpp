// kel::kernel::replicator, the service "replicator": pulls from a
// predecessor the copies of its entries that this node lacks. Its queue and
// thread are the range worker's (range_worker.hpp); the work on each request
// is the range pull (range_pull.hpp), which the kernel master control
// program supplies.
#pragma once

#include "chord/arrival_source.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "kernel/range_worker.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace kel::kernel {

namespace detail {

struct replication_request {
    std::uint8_t kind = 0;  // 0: replicate; otherwise the stop's wake-up item
    node_info requester;
    chord::interval range;
    std::uint64_t last_update = 0;  // the requester's, microseconds since 1970
    // When the request was queued; max() when not known. A pull that began
    // later lists all that the requester held when it asked.
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::time_point::max();
    // Set for the pull of one segment of what this node holds while it
    // arrives, from the segment's holders (`source`; the requester is
    // unused): told how the pull ended; the pull stamps are neither read
    // nor written.
    std::function<void(chord::arrival_outcome)> done;
    chord::arrival_source source;
};

}  // namespace detail

using replicator = range_worker<detail::replication_request>;

}  // namespace kel::kernel
