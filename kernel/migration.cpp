/*
 * Wraps a peer's request for a range and this node's own hand-over as one request type for the
 * same worker; the returned error tells about queuing, not about the move itself.
 */
#include "kernel/migration.hpp"

namespace kel::kernel {

error_code submit_migration(migrator& worker, const node_info& requester, const chord::interval& range,
                            std::uint64_t last_update) {
    // Equal ends count as empty here, not as the whole ring: ]5,5] succeeds with nothing logged or
    // queued.
    if (range.begin == range.end) return {};
    log::log(log::log_level::detailed,
             boost::format("received a migration request from %s for the range ]%x") % requester % range);
    detail::migration_request request;
    request.requester = requester;
    request.range = range;
    request.last_update = last_update;
    return worker.submit(request);
}

error_code submit_hand_over(migrator& worker, const node_info& self, const chord::interval& strays) {
    detail::migration_request request;
    // The flag marks `requester` as this node itself; `last_update` stays 0, since a hand-over
    // consults no migration stamps.
    request.hand_over = true;
    request.requester = self;
    request.range = strays;
    return worker.submit(request);
}

}  // namespace kel::kernel
