#include "config/validation.hpp"

#include "core/endpoint.hpp"
#include "core/log/path_check.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace kel::config {
namespace {

constexpr std::uint32_t max_replication_factor = 5;
constexpr std::uint32_t min_server_sessions = 50;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

void check_no_conflict_with_daemon(const configuration& config) {
    if (config.local.user.daemon && config.local.logger.log_to_console) {
        std::cerr << "Logging to console is unavailable when daemonization is requested" << std::endl;
        fail("conflicting options");
    }
}

// The command line cannot produce values outside these ranges; a file can.
void check_value_ranges(const configuration& config) {
    const auto level = static_cast<std::int32_t>(config.local.logger.log_level);
    if (level < static_cast<std::int32_t>(log::log_level::detailed) ||
        level > static_cast<std::int32_t>(log::log_level::panic)) {
        std::cerr << "Invalid log level (" << level << "): must be between 0 (detailed) and 5 (panic)"
                  << std::endl;
        fail("invalid option value");
    }

    // The range of the duration options: whole seconds in a signed 32-bit count.
    using std::chrono::microseconds;
    using std::chrono::seconds;
    constexpr seconds min_seconds(1);
    constexpr seconds max_seconds(std::numeric_limits<std::int32_t>::max());
    const struct {
        const char* name;
        microseconds value;
    } durations[] = {
        {"log flush interval", microseconds(config.local.logger.flush_interval)},
        {"idle duration", config.local.network.idle_timeout},
        {"request timeout", config.local.network.client_timeout},
    };
    for (const auto& d : durations) {
        if (d.value >= min_seconds && d.value <= max_seconds) continue;
        std::cerr << "Invalid " << d.name << " (" << std::chrono::duration_cast<seconds>(d.value).count()
                  << " s): must be between " << min_seconds.count() << " and " << max_seconds.count()
                  << " seconds" << std::endl;
        fail("invalid option value");
    }
}

void check_replication(depot& depot) {
    depot.replication_factor = std::clamp<std::uint32_t>(depot.replication_factor, 1, max_replication_factor);
    if (depot.transient && depot.replication_factor > 1) {
        std::cerr << "Replication is unavailable for transient daemons (requested a replication factor of "
                  << depot.replication_factor << ")." << std::endl;
        fail("conflicting options");
    }
}

// The all-zero identifier means "not set" throughout the ring, so a node that
// cannot derive one from its address must be given one.
void complete_node_id(const boost::asio::ip::tcp::endpoint& listen_on, chord& chord) {
    if (chord.node_id != kel::id()) return;
    if (listen_on.address().is_unspecified()) {
        std::cerr << "A node listening on every address (" << kel::network::endpoint_to_string(listen_on)
                  << ") needs an identifier: give one with --id or node_id" << std::endl;
        fail("missing node identifier");
    }
    chord.node_id = node_id_from_endpoint(listen_on);
}

void check_depot_root(const depot& depot) {
    if (depot.transient) return;
    if (auto error = sys::check_directory_writable(depot.root, true)) {
        std::cerr << "Invalid depot path (" << depot.root.string() << "): " << error.message() << std::endl;
        fail("Invalid depot path");
    }
}

void complete_limiter(const sys::memory_usage& memory, limiter& limiter) {
    if (limiter.max_bytes != 0) return;
    if (memory.physmem.total == 0 || memory.physmem.used == 0) {
        fail("Unable to detect the amount of physical memory. Please manually specify an eviction threshold.");
    }
    limiter.max_bytes = memory.physmem.total / 2;
}

}  // namespace

void validate_configuration(const sys::memory_usage& memory, configuration& config) {
    check_no_conflict_with_daemon(config);
    check_value_ranges(config);
    check_replication(config.global.depot);
    complete_node_id(config.local.network.listen_on, config.local.chord);

    config::network& net = config.local.network;
    net.server_sessions = std::max(net.server_sessions, min_server_sessions);
    net.partitions_count = std::max<std::uint32_t>(net.partitions_count, 1);

    // A node never lists itself as a peer.
    auto& peers = config.local.chord.bootstrapping_peers;
    peers.erase(std::remove(peers.begin(), peers.end(), net.listen_on), peers.end());

    check_depot_root(config.global.depot);
    complete_limiter(memory, config.global.limiter);
    log::check_log_file_paths(config.local.logger.log_files);
}

kel::id node_id_from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    const boost::asio::ip::address& address = endpoint.address();
    if (address.is_unspecified()) return kel::id();

    std::array<unsigned char, 18> message{};
    std::size_t size = 0;
    if (address.is_v4()) {
        // The address as a host-order 32-bit number, least significant byte
        // first: the dotted quad reversed.
        const auto bytes = address.to_v4().to_bytes();
        std::reverse_copy(bytes.begin(), bytes.end(), message.begin());
        size = bytes.size();
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), message.begin());
        size = bytes.size();
    }
    message[size++] = static_cast<unsigned char>(endpoint.port() & 0xff);
    message[size++] = static_cast<unsigned char>(endpoint.port() >> 8);
    return kel::id::from_bytes(message.data(), size);
}

}  // namespace kel::config
