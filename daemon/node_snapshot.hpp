// The node's statistics snapshot (kel::node_status), as the status statement
// answers it: what the node knows about itself (the record built with the
// node), the machine's figures, the network front end and the kernel's
// entries and statement counters.
#pragma once

#include "config/configuration.hpp"
#include "network/protocol/node_status.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include <string>

namespace kel {

namespace kernel {

// Built once with the node; never changes afterwards.
struct node_status_record {
    // Throws std::runtime_error when the current time cannot be had in UTC.
    explicit node_status_record(const config::configuration& configuration);

    std::string node_id;                 // text form
    boost::filesystem::path depot_root;  // empty on a transient node
    boost::posix_time::ptime startup;    // UTC, whole seconds: when the node was built
    std::string engine_version;
    std::string engine_build_date;
};

}  // namespace kernel

// The snapshot from the node's record, the kernel's part (entries,
// operations and overall, as kernel::mcp::own_status gives them) and the
// network figures. A machine figure that cannot be read stays 0; the disk
// figures are those of the depot root's volume, 0 without a depot root.
node_status make_node_status(const kernel::node_status_record& record, node_status kernel_part,
                             network::status network);

}  // namespace kel
