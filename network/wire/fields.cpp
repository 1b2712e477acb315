/*
 * Writes, reads and measures a configuration as one flat run of its leaf members. The three
 * functions at the end take the same tuple of references from configuration_fields, so they agree
 * on members and order. The flush interval, kept as a plain number, is wrapped so that it travels
 * as a duration.
 */
#include "network/wire/fields.hpp"

namespace kel::serialization {

namespace {

// A duration held as a plain count of microseconds.
template <typename Count>
struct microseconds_field {
    Count& count;
};

void marshal_field(gather_list& out, scratch_window& scratch,
                   const microseconds_field<const std::int64_t>& field) {
    marshal_duration(out, scratch, std::chrono::microseconds(field.count));
}

// The field is const, but the reference in it still lets the count be set. If decoding fails, the
// count keeps its old value.
error_code unmarshal_field(input_window& in, const microseconds_field<std::int64_t>& field) {
    std::chrono::microseconds value{};
    if (auto ec = unmarshal_duration(in, value)) return ec;
    field.count = value.count();
    return {};
}

// Does not look at the value: the figure is a bound that holds for the longest varint.
template <typename Count>
constexpr marshal_size field_size(const microseconds_field<Count>&) {
    return {1, max_varint64_size};
}

template <typename Count>
microseconds_field<Count> as_duration(Count& count) {
    return {count};
}

// The leaf members of a configuration in member order: the local section
// (user, logger, network, chord), then the global one (depot, limiter).
template <typename Configuration>
auto configuration_fields(Configuration& c) {
    auto& local = c.local;
    auto& global = c.global;
    // The order here is the order of the encoded fields, so moving a member changes the format for
    // both sides. The members are tied by reference and the wrapper is stored by value, being a
    // temporary; the tuple must not outlive the configuration.
    return std::tuple_cat(
        std::tie(local.user.daemon, local.logger.log_level),
        std::make_tuple(as_duration(local.logger.flush_interval)),
        std::tie(local.logger.log_files, local.logger.dump_file, local.logger.log_to_console,
                 local.logger.log_to_syslog, local.network.server_sessions, local.network.partitions_count,
                 local.network.idle_timeout, local.network.client_timeout, local.network.listen_on,
                 local.chord.node_id, local.chord.no_stabilization, local.chord.bootstrapping_peers,
                 global.depot.transient, global.depot.sync, global.depot.root,
                 global.depot.replication_factor, global.depot.max_bytes, global.limiter.max_in_entries_count,
                 global.limiter.max_bytes));
}

}  // namespace

void marshal_field(gather_list& out, scratch_window& scratch, const config::configuration& value) {
    marshal_fields(out, scratch, configuration_fields(value));
}

error_code unmarshal_field(input_window& in, config::configuration& value) {
    return unmarshal_fields(in, configuration_fields(value));
}

marshal_size field_size(const config::configuration& value) {
    return fields_size(configuration_fields(value));
}

}  // namespace kel::serialization
