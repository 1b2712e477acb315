/*
 * Turns status records into sums and JSON. Stored bytes are decoded into a node_status, which is
 * either written out by itself or added to an aggregate_status that holds only what can be summed
 * over nodes, plus one timestamp. Both kinds go through the same template for their shared
 * members, so these look alike in node and cluster documents; what belongs to a single node is
 * added afterwards. history_json then wraps a finished list of results with its count and period.
 */
#include "httpd/www/status_records.hpp"

#include "config/json_values.hpp"
#include "network/protocol/records.hpp"

#include <boost/system/error_code.hpp>

#include <cstdio>
#include <ctime>
#include <tuple>

namespace kel::www {
namespace {

using kel::config::value_to_json;

constexpr std::int64_t ticks_per_second = 10'000'000;

// Adds every counter of `from` into `into`; both are records whose fields()
// list 64-bit counters or nested records of them.
template <typename Record>
void add_counters(Record& into, const Record& from);

// Ends the recursion. It must be declared before the template below, because for a built-in type
// the call inside the template finds only overloads visible there. Sums wrap modulo 2^64.
inline void add_counters(std::uint64_t& into, const std::uint64_t& from) { into += from; }

template <typename Record>
void add_counters(Record& into, const Record& from) {
    // fields() has to return references to the members, so that adding to a target changes `into`
    // itself and not a copy in the tuple.
    auto targets = Record::fields(into);
    const auto sources = Record::fields(from);
    std::apply([&](auto&... target) {
        // Expands both packs together, pairing the fields by position: the two lists must have the
        // same length and order. A field that is a record itself enters the template again, a
        // counter ends in the overload above.
        std::apply([&](const auto&... source) { (add_counters(target, source), ...); }, sources);
    }, targets);
}

json::value counters(const kernel::statement& s) {
    return json::structure{{"count", value_to_json(s.count)},         {"successes", value_to_json(s.successes)},
                           {"failures", value_to_json(s.failures)},   {"pageins", value_to_json(s.pageins)},
                           {"evictions", value_to_json(s.evictions)}, {"in_bytes", value_to_json(s.in_bytes)},
                           {"out_bytes", value_to_json(s.out_bytes)}};
}

json::value used_and_total(const node_status::used_and_total& u) {
    return json::structure{{"used", value_to_json(u.used)}, {"total", value_to_json(u.total)}};
}

json::value count_and_size(const kernel::count_and_size& c) {
    return json::structure{{"count", value_to_json(c.count)}, {"size", value_to_json(c.size)}};
}

json::value operations(const kernel::statistics_map& o) {
    return json::structure{{"find", counters(o.find)},
                           {"find_remove", counters(o.find_remove)},
                           {"put", counters(o.put)},
                           {"update", counters(o.update)},
                           {"find_update", counters(o.find_update)},
                           {"compare_and_swap", counters(o.compare_and_swap)},
                           {"remove", counters(o.remove)},
                           {"remove_if", counters(o.remove_if)},
                           {"remove_all", counters(o.remove_all)}};
}

// The members that a node snapshot and an aggregate share.
template <typename Status>
json::structure common_members(const Status& s) {
    // Used for node_status and aggregate_status alike, so a member read here must exist under the
    // same name in both. A member that only a node has belongs in to_json(const node_status&).
    return json::structure{
        {"memory",
         json::structure{{"vm", used_and_total(s.memory.vm)}, {"physmem", used_and_total(s.memory.physmem)}}},
        {"cpu_times", json::structure{{"idle", value_to_json(s.cpu.idle)},
                                      {"system", value_to_json(s.cpu.system)},
                                      {"user", value_to_json(s.cpu.user)}}},
        {"disk_usage",
         json::structure{{"free", value_to_json(s.disk.free)}, {"total", value_to_json(s.disk.total)}}},
        {"hardware_concurrency", value_to_json(std::uint32_t{s.hardware_concurrency})},
        {"timestamp", value_to_json(s.timestamp)},
        {"entries", json::structure{{"resident", count_and_size(s.entries.resident)},
                                    {"persisted", count_and_size(s.entries.persisted)}}},
        {"operations", operations(s.operations)},
        {"overall", counters(s.overall)}};
}

}  // namespace

boost::system::error_code decode_node_status(const std::uint8_t* data, std::uint64_t size, node_status& out) {
    // A missing or empty result is refused before a window is laid over it. The returned code is
    // true on failure, and callers should then discard `out`.
    if (data == nullptr || size == 0) return make_error_code(boost::system::errc::invalid_argument);
    serialization::input_window in(data, size);
    return serialization::unmarshal_node_status(in, out);
}

std::int64_t parse_timestamp(const std::string& text) {
    std::tm t{};
    int consumed = 0;
    // %n does not count as a conversion, so six means that the date and time fields were all read.
    // Text after the seconds, such as the final "Z", is not examined. Malformed text gives 0, the
    // same value as 1970-01-01T00:00:00Z.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &consumed) != 6 ||
        consumed == 0) {
        return 0;
    }
    // std::tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    // "1970-01-01T00:00:10Z" gives 10 * 10'000'000 = 100'000'000 ticks.
    return static_cast<std::int64_t>(timegm(&t)) * ticks_per_second;
}

aggregate_status aggregate_status::add(const node_status& node) const {
    // Works on a copy and leaves this object unchanged, so the caller has to keep the returned
    // sum.
    aggregate_status sum = *this;
    // The first non-empty timestamp stays, so the order in which nodes are added decides the time
    // shown for the sum.
    if (sum.timestamp.empty()) sum.timestamp = node.timestamp;
    add_counters(sum.memory, node.memory);
    add_counters(sum.cpu, node.cpu);
    add_counters(sum.disk, node.disk);
    add_counters(sum.entries, node.entries);
    // This field has 16 bits and is not covered by add_counters. The operands are added as int and
    // the cast reduces the sum modulo 65536: 40000 + 40000 = 80000 becomes 14464.
    sum.hardware_concurrency = static_cast<std::uint16_t>(sum.hardware_concurrency + node.hardware_concurrency);
    add_counters(sum.operations, node.operations);
    add_counters(sum.overall, node.overall);
    return sum;
}

aggregate_status aggregate(const std::vector<node_status>& nodes) {
    // An empty list returns this default record, with an empty timestamp.
    aggregate_status sum;
    for (const node_status& node : nodes) sum = sum.add(node);
    return sum;
}

json::value to_json(const node_status& s) {
    // Starts from the shared members and adds those that describe one node and have no meaningful
    // sum, such as its address, id and start time.
    json::structure document = common_members(s);
    const network::partitions_status& p = s.network.partitions;
    json::set_member(document, {"network", json::structure{
        {"listening_address", value_to_json(s.network.listening_address)},
        {"listening_port", value_to_json(std::uint32_t{s.network.listening_port})},
        {"partitions", json::structure{{"count", value_to_json(std::uint32_t{p.count})},
                                       {"max_sessions", value_to_json(p.max_sessions)},
                                       {"available_sessions", value_to_json(p.available_sessions)}}}}});
    json::set_member(document, {"node_id", value_to_json(s.node_id)});
    json::set_member(document, {"operating_system", value_to_json(s.operating_system)});
    json::set_member(document, {"startup", value_to_json(s.startup)});
    json::set_member(document, {"engine_version", value_to_json(s.engine_version)});
    json::set_member(document, {"engine_build_date", value_to_json(s.engine_build_date)});
    return document;
}

json::value to_json(const aggregate_status& s) { return common_members(s); }

json::value to_json(const topology_node& node) {
    return json::structure{{"reference", value_to_json(node.reference)},
                           {"endpoint", json::value(node.endpoint.address().to_string() + ":" +
                                                    std::to_string(node.endpoint.port()))},
                           {"hostname", value_to_json(node.hostname)}};
}

json::value history_json(const std::string& start_date, const std::string& end_date, json::collection results) {
    // Taken before `results` is moved into the document below, since a moved-from list no longer
    // has a dependable size.
    const auto count = static_cast<std::int64_t>(results.size());
    return json::structure{{"count", json::value(count)},
                           {"start_date", value_to_json(start_date)},
                           {"end_date", value_to_json(end_date)},
                           {"results", json::value(std::move(results))}};
}

}  // namespace kel::www
