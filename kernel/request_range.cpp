/*
 * Decides whether a node serves a carried request: the flag is tested first, so a flagged request
 * passes without a look at the arc, and only a refusal is logged.
 */
#include "kernel/request_range.hpp"

#include "core/log.hpp"

namespace kel::kernel {

bool check_request_range(const chord::chord_carrier_request& request, const chord::arc& arc) {
    if (request.flags & chord::carrier_flags::skip_interval_check) return true;
    if (arc.is_responsible_for(request.target)) return true;
    log::log(log::log_level::error,
             boost::format("inappropriate request id (%x - %u) for this node (operating interval: ]%x;%x])") %
                 request.target % request.second_value % arc.predecessor.id % arc.self.id);
    return false;
}

}  // namespace kel::kernel
