/*
 * Builds the cluster documents by walking the ring from one node and then handling its nodes one
 * after another. cluster_nodes connects the caller's handle and lists the ring, and the status and
 * history builders go on using that handle to ping the nodes. For the history, each node's
 * snapshots are sorted into time buckets, and the buckets are then summed across the nodes. Each
 * builder writes `out` only as its last step, so a failure leaves the caller's text as it was.
 */
#include "httpd/www/cluster_views.hpp"

#include "core/api_status.hpp"
#include "core/log/log.hpp"
#include "core/status_text.hpp"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/answer.hpp"
#include "httpd/www/statistics_history.hpp"
#include "network/handle/api_handle.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>

namespace kel::www {
namespace {

using log::log_level;

// Brings the result of parse_timestamp down to whole seconds; one tick is 100 nanoseconds.
constexpr std::int64_t ticks_per_second = 10'000'000;

// The carried reply of a status request: a snapshot, or the node's error.
api_handle::reply_interpreter status_reply(node_status& out) {
    // The interpreter holds a reference to `out`, so the record must outlive the request it is
    // passed to.
    return [&out](const shared_buffer&, const network::node_message& reply, std::uint64_t) -> int {
        if (const auto* content = std::get_if<network::node_reply_content>(&reply)) {
            return error_to_api_status(decode_node_status(content->content.data(), content->content.size(), out));
        }
        if (const auto* error = std::get_if<network::node_reply_error>(&reply)) {
            return error_to_api_status(error->error);
        }
        return api::status_unexpected_reply;
    };
}

// The node's own identifier as its arc gives it; empty, with the failure
// logged, when the node does not answer.
std::string own_identifier(api_handle& handle, const node_info& node) {
    chord::arc arc;
    api_handle::endpoint local;
    if (const int status = handle.ping_node(node, arc, local)) {
        log_arc_failure(node.endpoint, status);
        return {};
    }
    return arc.self.id.to_string();
}

}  // namespace

std::vector<node_info> cluster_nodes(const endpoint& daemon, api_handle& handle, int& status) {
    status = handle.connect(daemon.address().to_string().c_str(), daemon.port());
    if (status != api::status_ok) return {};
    network::arc_cache ring;
    status = handle.refresh_ring(ring);
    if (status != api::status_ok) return {};
    std::vector<node_info> nodes;
    for (const chord::arc& arc : ring) nodes.push_back(arc.self);
    return nodes;
}

int fetch_status_record(api_handle& handle, const node_info& node, node_status& out) {
    chord::arc arc;
    api_handle::endpoint local;
    // The ping comes first because its arc supplies both the destination and the identifier that
    // the carrier is addressed to. The request therefore uses the identifier the node reports now,
    // not the one in `node`.
    if (const int status = handle.ping_node(node, arc, local)) return status;
    // Request number 0: the carrier reply must echo it, the compression mark
    // aside.
    const network::node_message request(std::in_place_type<network::node_request_status>);
    return handle.send_numbered(arc.self, arc.self.id, request, 0, 0, status_reply(out));
}

bucket_map bucket_snapshots(const std::vector<node_status>& snapshots, std::chrono::seconds width) {
    const auto bucket_width = static_cast<std::uint64_t>(width.count());
    bucket_map buckets;
    for (const node_status& snapshot : snapshots) {
        // The remainder is cut off to get the start of the bucket: with a width of 300, second
        // 1000 is filed under 900. A width of zero would divide by zero here.
        const auto seconds = static_cast<std::uint64_t>(parse_timestamp(snapshot.timestamp) / ticks_per_second);
        // emplace leaves an existing key alone, so the first snapshot in list order wins. It is
        // the earliest of its bucket only when the list is in time order.
        buckets.emplace(seconds - seconds % bucket_width, snapshot);
    }
    return buckets;
}

std::vector<aggregate_status> sum_buckets(const std::vector<bucket_map>& maps) {
    std::vector<aggregate_status> points;
    if (maps.empty()) return points;
    // With keys {0, 300} in one map and {300, 600, 900} in another, the second is the reference:
    // the result has three points, 300 sums both maps, and 0 is dropped.
    const auto reference = std::max_element(maps.begin(), maps.end(), [](const bucket_map& a, const bucket_map& b) {
        return a.size() < b.size();
    });
    for (const auto& [key, snapshot] : *reference) {
        aggregate_status point = aggregate_status().add(snapshot);
        for (auto other = maps.begin(); other != maps.end(); ++other) {
            // The reference already opened the sum, so it is skipped by position. Comparing
            // contents instead could also skip a different node with equal data.
            if (other == reference) continue;
            const auto found = other->find(key);
            // A node without a snapshot in this bucket adds nothing, and the point is still
            // produced from the others.
            if (found != other->end()) point = point.add(found->second);
        }
        points.push_back(std::move(point));
    }
    return points;
}

std::vector<topology_node> topology_nodes(const std::vector<node_info>& nodes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    std::vector<topology_node> result;
    for (const node_info& node : nodes) {
        boost::system::error_code error;
        // Resolving an endpoint is a reverse lookup, and it blocks, so the time adds up over the
        // nodes. `error` is new in each round, and a failure costs just this node its name.
        const auto names = resolver.resolve(node.endpoint, error);
        // The checks come before begin() is dereferenced, which an empty result would not allow.
        const std::string hostname = error || names.empty() ? "unknown" : names.begin()->host_name();
        result.push_back(topology_node{node.id, node.endpoint, hostname});
    }
    return result;
}

kel_error_t cluster_status_document(const endpoint& daemon, std::string& out) {
    api_handle handle(history_timeout);
    int status = 0;
    const std::vector<node_info> nodes = cluster_nodes(daemon, handle, status);
    if (status != 0) return status;
    // A walk can succeed and still list no node; that is reported as an error instead of a sum
    // over nothing.
    if (nodes.empty()) return api::status_unexpected_reply;
    std::vector<node_status> records(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The first node that fails ends the whole view, and the records read so far are dropped.
        if (const int failed = fetch_status_record(handle, nodes[i], records[i])) return failed;
    }
    out = render(to_json(aggregate(records)));
    return 0;
}

kel_error_t cluster_past_statuses_document(time_point start, time_point end, const endpoint& daemon,
                                           std::string& out) {
    // Two handles work side by side: this one walks the ring and pings each node for its
    // identifier, while the library's handle below lists and reads the stored snapshots. Both
    // connect to the same daemon.
    api_handle ring_handle(history_timeout);
    int status = 0;
    const std::vector<node_info> nodes = cluster_nodes(daemon, ring_handle, status);
    if (status != 0) return status;
    if (nodes.empty()) return api::status_unexpected_reply;
    // The prefix query and the batch read go through the library.
    daemon_handle handle(history_timeout);
    if (const kel_error_t connected = handle.connect(daemon.address().to_string(), daemon.port())) return connected;

    const std::string start_text = utc_text(start);
    const std::string end_text = utc_text(end);
    std::vector<bucket_map> maps;
    for (const node_info& node : nodes) {
        // A node that has left since the walk gets the empty prefix, which
        // the query refuses: it contributes no bucket.
        const std::string node_id = own_identifier(ring_handle, node);
        const std::string prefix = node_id.empty() ? std::string() : statistics_prefix(node_id, start_text, end_text);
        kel_error_t listed = 0;
        const std::vector<std::string> aliases = statistics_aliases(handle, prefix, start_text, end_text, listed);
        // A failed listing is logged and does not end the loop, so one node cannot take the
        // history of the others away.
        if (listed != 0) {
            log::log(log_level::warning, boost::format("no statistics available for %s [%s; %s]: %d") % prefix %
                                             start_text % end_text % listed);
        }
        // A map is added even when it is empty. It cannot become the reference while another map
        // has a bucket, and it changes no sum; when all are empty, the document simply has no
        // points.
        maps.push_back(bucket_snapshots(read_statistics(handle, aliases), status_history_window));
    }
    json::collection results;
    for (const aggregate_status& point : sum_buckets(maps)) results.push_back(to_json(point));
    out = render(history_json(start_text, end_text, std::move(results)));
    return 0;
}

kel_error_t cluster_topology_document(const endpoint& daemon, std::string& out) {
    api_handle handle(history_timeout);
    int status = 0;
    const std::vector<node_info> nodes = cluster_nodes(daemon, handle, status);
    if (status != 0) return status;
    // An empty ring is not an error here, unlike in the two builders above: the loop does not run
    // and the array stays empty.
    json::collection entries;
    for (const topology_node& node : topology_nodes(nodes)) entries.push_back(to_json(node));
    out = render(json::structure{{"nodes", json::value(std::move(entries))}});
    return 0;
}

}  // namespace kel::www
