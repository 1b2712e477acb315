/*
 * Writes, reads and measures a configuration through one tuple of references to its leaf members,
 * so the three operations share a single member list and order.
 */
#include "network/protocol/wire/fields.hpp"

namespace kel::serialization {

namespace {

// The leaf members of a configuration in member order: the local section
// (user, logger, network, chord), then the global one (depot, limiter).
template <typename Configuration>
auto configuration_fields(Configuration& c) {
    // These references keep the constness of c: const when writing or measuring, mutable when
    // reading.
    auto& local = c.local;
    auto& global = c.global;
    // Moving, adding or dropping a member here changes the format for writer and reader alike.
    // std::tie holds references, which lets a read assign into c directly, and c has to outlive
    // the tuple.
    return std::tie(local.user.daemon, local.logger.log_level, local.logger.flush_interval, local.logger.log_files,
                    local.logger.dump_file, local.logger.log_to_console, local.logger.log_to_syslog,
                    local.network.server_sessions, local.network.partitions_count, local.network.idle_timeout,
                    local.network.client_timeout, local.network.listen_on, local.chord.node_id,
                    local.chord.no_stabilization, local.chord.bootstrapping_peers, global.depot.transient,
                    global.depot.sync, global.depot.root, global.depot.replication_factor, global.depot.max_bytes,
                    global.limiter.max_in_entries_count, global.limiter.max_bytes);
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
