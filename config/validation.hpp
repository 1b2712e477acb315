// Checking and completing a configuration before the node uses it.
//
// The same checks run whether the configuration came from the command line or
// from a file. Checks stop at the first failure, leaving the configuration
// partly completed, and return it as a refusal; nothing is printed here.
#pragma once

#include "config/configuration.hpp"
#include "core/sys/system_info.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace kel::config {

// Why a configuration or command line was refused: the lines that explain it
// (each ending with a line end; empty for some refusals), for standard
// error, and the short reason that a program prints after "Error: ".
struct refusal {
    std::string explanation;
    std::string reason;
};

// In this order: daemon and console logging conflict ("conflicting options");
// log level within 0..5, durations within their ranges ("invalid option
// value"); replication factor clamped to 1..5, and above 1 refused for a
// transient node ("conflicting options"); a listen endpoint its peers
// cannot reach: every address (also in its IPv4-mapped form), a multicast
// or broadcast address, port 0 ("invalid listen address"); a cache entry
// limit of 0 ("invalid option value"); an all-zero
// identifier derived from the listen endpoint; at least 50 sessions and one partition;
// the listen endpoint removed from the peers; the depot root created and
// writable unless transient ("Invalid depot path"); a cache byte limit of 0
// replaced by half the physical memory; the log files writable ("Invalid log
// file path"). Returns the first refusal, or nothing when every check passed.
std::optional<refusal> validate_configuration(const sys::memory_usage& memory, configuration& config);

// The Keccak-256 digest of the address bytes (IPv4: the 32-bit host-order
// value least significant byte first; IPv6: the 16 bytes as written) and the
// port (least significant byte first). An unspecified address (0.0.0.0, ::)
// gives the all-zero identifier.
kel::id node_id_from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kel::config
