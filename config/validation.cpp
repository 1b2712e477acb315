/*
 * Vets a configuration in one pass and fills in what it leaves open, changing it in place. Each
 * check hands back an empty optional to go on or a refusal to stop, and validate_configuration
 * returns the first refusal it meets. The order matters: later steps rely on what earlier ones
 * have refused or filled in, and the depot root and the log files are looked at only after the
 * listen address and the other plain values have passed. The identifier of a node that was given
 * none comes from hashing its listen endpoint.
 */
#include "config/validation.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "core/log/path_check.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace kel::config {
namespace {

constexpr std::uint32_t max_replication_factor = 5;
// Has the same type as server_sessions, because std::max below deduces a single type from both
// arguments.
constexpr std::uint32_t min_server_sessions = 50;

using outcome = std::optional<refusal>;

// Adds the line end only to a non-empty explanation, so a refusal that has none keeps the string
// empty.
outcome refuse(std::string explanation, const char* reason) {
    if (!explanation.empty()) explanation += '\n';
    return refusal{std::move(explanation), reason};
}

outcome check_no_conflict_with_daemon(const configuration& config) {
    if (config.local.user.daemon && config.local.logger.log_to_console) {
        return refuse("Logging to console is unavailable when daemonization is requested", "conflicting options");
    }
    return {};
}

// The command line cannot produce values outside these ranges; a file can.
outcome check_value_ranges(const configuration& config) {
    // Compared as a signed number, so that a level of -1 is refused as below 0 and appears as -1
    // in the message.
    const auto level = static_cast<std::int32_t>(config.local.logger.log_level);
    if (level < static_cast<std::int32_t>(log::log_level::detailed) ||
        level > static_cast<std::int32_t>(log::log_level::panic)) {
        return refuse("Invalid log level (" + std::to_string(level) + "): must be between 0 (detailed) and 5 (panic)",
                      "invalid option value");
    }

    // The range of the duration options: whole seconds in a signed 32-bit count.
    using std::chrono::microseconds;
    using std::chrono::seconds;
    constexpr seconds min_seconds(1);
    // About 2.1e15 in microseconds, which fits the range chrono guarantees for them, so the
    // mixed-unit comparisons below do not overflow.
    constexpr seconds max_seconds(std::numeric_limits<std::int32_t>::max());
    const struct {
        const char* name;
        microseconds value;
    } durations[] = {
        {"log flush interval", config.local.logger.flush_interval},
        {"idle duration", config.local.network.idle_timeout},
        {"request timeout", config.local.network.client_timeout},
    };
    for (const auto& d : durations) {
        // Compares the exact microseconds, while the message drops the fraction: 999999
        // microseconds are refused and shown as 0 s.
        if (d.value >= min_seconds && d.value <= max_seconds) continue;
        return refuse("Invalid " + std::string(d.name) + " (" +
                          std::to_string(std::chrono::duration_cast<seconds>(d.value).count()) +
                          " s): must be between " + std::to_string(min_seconds.count()) + " and " +
                          std::to_string(max_seconds.count()) + " seconds",
                      "invalid option value");
    }
    return {};
}

outcome check_replication(depot& depot) {
    // Clamped before the conflict test and written back: 0 becomes 1, which a transient depot may
    // have, and 7 becomes 5, the number the refusal then shows.
    depot.replication_factor = std::clamp<std::uint32_t>(depot.replication_factor, 1, max_replication_factor);
    if (depot.transient && depot.replication_factor > 1) {
        return refuse("Replication is unavailable for transient daemons (requested a replication factor of " +
                          std::to_string(depot.replication_factor) + ").",
                      "conflicting options");
    }
    return {};
}

// The address a socket bound to `address` accepts on: an IPv4-mapped IPv6
// address is its IPv4 address.
boost::asio::ip::address accepting_address(const boost::asio::ip::address& address) {
    // to_v6() throws for an IPv4 address, and the v4_mapped conversion throws for an address that
    // is not mapped, so both tests must come first.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// A node tells its peers where to reach it by the address it listens on, so
// an address that means "every address" names no place a peer can reach;
// nor does a group or broadcast address, or port 0, which the system
// replaces by a port of its choice.
outcome check_listen_address(const boost::asio::ip::tcp::endpoint& listen_on) {
    const std::string shown = kel::network::endpoint_to_string(listen_on);
    const boost::asio::ip::address address = accepting_address(listen_on.address());
    const std::string loopback = address.is_v6() ? "[::1]" : "127.0.0.1";
    // Port 0 would be refused in its turn, so the example offers 2836 instead.
    const std::uint16_t port = listen_on.port() == 0 ? 2836 : listen_on.port();
    const std::string example = "for example " + loopback + ":" + std::to_string(port);
    if (address.is_unspecified()) {
        return refuse("A node listening on every address (" + shown +
                          ") cannot tell its peers where to reach it: listen on one of this machine's addresses, " +
                          example,
                      "invalid listen address");
    }
    // is_v4() guards to_v4(), which throws for an IPv6 address.
    if (address.is_multicast() || (address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast())) {
        return refuse("A node cannot listen on a multicast or broadcast address (" + shown +
                          "): listen on one of this machine's addresses, " + example,
                      "invalid listen address");
    }
    if (listen_on.port() == 0) {
        return refuse("A node listening on port 0 (" + shown +
                          ") gets a port of the system's choice that its peers cannot know: give a port, " + example,
                      "invalid listen address");
    }
    return {};
}

// A cache that may hold no entry cannot serve one.
outcome check_limiter_entries(const limiter& limiter) {
    if (limiter.max_in_entries_count != 0) return {};
    return refuse("Invalid limiter entry count (0): the cache must hold at least one entry", "invalid option value");
}

// The all-zero identifier means "not set" throughout the ring.
void complete_node_id(const boost::asio::ip::tcp::endpoint& listen_on, chord& chord) {
    // Needs a listen address that check_listen_address has accepted: for an unspecified one the
    // derived identifier would be all-zero again.
    if (chord.node_id == kel::id()) chord.node_id = node_id_from_endpoint(listen_on);
}

outcome check_depot_root(const depot& depot) {
    // Returns before the root is touched, so a transient depot passes even with an unusable path.
    if (depot.transient) return {};
    if (auto error = sys::check_directory_writable(depot.root, true)) {
        return refuse("Invalid depot path (" + depot.root.string() + "): " + error.message(), "Invalid depot path");
    }
    return {};
}

outcome complete_limiter(const sys::memory_usage& memory, limiter& limiter) {
    if (limiter.max_bytes != 0) return {};
    // Either number being 0 counts as unknown memory. The whole message then goes into the reason,
    // and the explanation stays empty.
    if (memory.physmem.total == 0 || memory.physmem.used == 0) {
        return refuse("", "Unable to detect the amount of physical memory. Please manually specify an eviction "
                          "threshold.");
    }
    // 16 GiB of physical memory give a limit of 8 GiB.
    limiter.max_bytes = memory.physmem.total / 2;
    return {};
}

outcome check_log_files(const logger& logger) {
    boost::filesystem::path failed;
    if (auto error = log::check_log_file_paths(logger.log_files, failed)) {
        return refuse("Invalid log file path (" + log::escape(failed.string()) + "): " + error.message(),
                      "Invalid log file path");
    }
    return {};
}

}  // namespace

std::optional<refusal> validate_configuration(const sys::memory_usage& memory, configuration& config) {
    if (auto refused = check_no_conflict_with_daemon(config)) return refused;
    if (auto refused = check_value_ranges(config)) return refused;
    if (auto refused = check_replication(config.global.depot)) return refused;
    if (auto refused = check_listen_address(config.local.network.listen_on)) return refused;
    if (auto refused = check_limiter_entries(config.global.limiter)) return refused;
    complete_node_id(config.local.network.listen_on, config.local.chord);

    config::network& net = config.local.network;
    // Values that are too low are raised here, not refused: 10 sessions become 50, while 51 stay.
    net.server_sessions = std::max(net.server_sessions, min_server_sessions);
    net.partitions_count = std::max<std::uint32_t>(net.partitions_count, 1);

    // A node never lists itself as a peer.
    auto& peers = config.local.chord.bootstrapping_peers;
    // Matches address and port together, so a peer on the same address with another port stays.
    // Repeated entries of the own endpoint all go.
    peers.erase(std::remove(peers.begin(), peers.end(), net.listen_on), peers.end());

    // Comes after the checks above, so a configuration they refuse leaves no new directory behind.
    if (auto refused = check_depot_root(config.global.depot)) return refused;
    if (auto refused = complete_limiter(memory, config.global.limiter)) return refused;
    return check_log_files(config.local.logger);
}

kel::id node_id_from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    const boost::asio::ip::address& address = endpoint.address();
    if (address.is_unspecified()) return kel::id();

    // Room for the longest message, 16 bytes of IPv6 address and 2 of port; an IPv4 endpoint fills
    // 6.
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
    // Low byte first: port 2836 is 0x0b14 and is stored as 14 0b. Another order would change the
    // derived identifiers.
    message[size++] = static_cast<unsigned char>(endpoint.port() & 0xff);
    message[size++] = static_cast<unsigned char>(endpoint.port() >> 8);
    // Hashes only the bytes filled above, 6 or 18, not the zeros left behind them.
    return kel::id::from_bytes(message.data(), size);
}

}  // namespace kel::config
