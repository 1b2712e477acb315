// The views of the whole cluster, each started from one node: the sum of
// every node's current status, the sum of their stored histories per
// five-minute bucket, and the list of nodes with their host names.
//
// Every builder uses handles of its own (history_timeout) and releases
// them before it returns; it answers the library's status (0 on success)
// and on success writes the rendered document into `out`.
#pragma once

#include "api/kel_api.h"
#include "core/node_info.hpp"
#include "httpd/www/request.hpp"
#include "httpd/www/status_records.hpp"
#include "network/protocol/node_status.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kel {
class api_handle;
}  // namespace kel

namespace kel::www {

// Width of one bucket of the cluster history.
constexpr std::chrono::seconds status_history_window = std::chrono::minutes(5);

// Bucket start (seconds since 1970, a multiple of the width) -> the earliest
// snapshot of that bucket.
using bucket_map = std::map<std::uint64_t, node_status>;

// The nodes of `daemon`'s ring in the order of the handle's ring walk;
// `status` is the connection's or the walk's (empty list on failure).
std::vector<node_info> cluster_nodes(const endpoint& daemon, api_handle& handle, int& status);

// The current status of `node`, asked directly in a carrier addressed to the
// node itself. 19 for a reply that is not the carrier reply, 16 for an
// unexpected carried reply, the mapped error of an error reply or a
// snapshot that does not decode.
int fetch_status_record(api_handle& handle, const node_info& node, node_status& out);

// `snapshots` by bucket of `width`, the first of each bucket kept.
// REQUIRES: `width` is positive.
bucket_map bucket_snapshots(const std::vector<node_status>& snapshots, std::chrono::seconds width);

// The sums of `maps` per bucket of the reference map: the one with the most
// buckets (the first on a tie). Buckets that only other maps have are not
// shown; a point's timestamp is the reference's snapshot time.
std::vector<aggregate_status> sum_buckets(const std::vector<bucket_map>& maps);

// The nodes with the host names of their addresses ("unknown" when the
// reverse lookup fails).
std::vector<topology_node> topology_nodes(const std::vector<node_info>& nodes);

// The sum of all nodes' status: 16 for a walk without nodes, the first
// failing node's status.
kel_error_t cluster_status_document(const endpoint& daemon, std::string& out);

// The summed histories over [start; end], each node's snapshots found under
// the identifier its arc gives. A node whose arc cannot be had (logged) or
// whose snapshots cannot be listed (logged at warning) contributes nothing.
kel_error_t cluster_past_statuses_document(time_point start, time_point end, const endpoint& daemon,
                                           std::string& out);

// {"nodes": [...]}; a walk without nodes gives an empty array.
kel_error_t cluster_topology_document(const endpoint& daemon, std::string& out);

}  // namespace kel::www
