// The records behind the history and cluster views: a node's status
// snapshot decoded from the bytes a node delivers, the sum of several
// snapshots, and the JSON form of each document (members sorted by key).
#pragma once

#include "config/json/value.hpp"
#include "core/id.hpp"
#include "network/protocol/node_status.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kel::www {

// Fills `out` from the wire encoding of a snapshot (a status reply's content
// or a statistics entry). invalid_argument for null or empty input, else
// the reader's error; `out` is only meaningful on success.
boost::system::error_code decode_node_status(const std::uint8_t* data, std::uint64_t size, node_status& out);

// The 100-ns ticks since 1970 of a "YYYY-MM-DDThh:mm:ss" UTC text (what
// follows the seconds is not read); 0 for a text that does not match.
std::int64_t parse_timestamp(const std::string& text);

// The sum of node snapshots: one point of a cluster view. Counters add with
// unsigned wrap-around; the timestamp is the first non-empty one added.
struct aggregate_status {
    node_status::memory_usage memory;
    node_status::cpu_times cpu;
    node_status::disk_usage disk;
    std::uint16_t hardware_concurrency = 0;
    std::string timestamp;
    kernel::entries_figures entries;
    kernel::statistics_map operations;
    kernel::statement overall;

    aggregate_status add(const node_status& node) const;
};

// The records summed in order; the default aggregate for none.
aggregate_status aggregate(const std::vector<node_status>& nodes);

// One node of the cluster topology.
struct topology_node {
    id reference;
    boost::asio::ip::tcp::endpoint endpoint;
    std::string hostname;
};

json::value to_json(const node_status& status);
json::value to_json(const aggregate_status& status);
json::value to_json(const topology_node& node);

// {"count", "end_date", "results", "start_date"}: a history of `results`
// (already in JSON form) over the period of the two UTC time texts.
json::value history_json(const std::string& start_date, const std::string& end_date, json::collection results);

}  // namespace kel::www
