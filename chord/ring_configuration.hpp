// The start-up step of a node told to join a ring: the ring-wide part of
// the configuration comes from the ring, not from the node's own settings,
// so that every node of a ring replicates alike.
#pragma once

#include "chord/stop_signal.hpp"
#include "config/configuration.hpp"
#include "core/sys/system_info.hpp"
#include "network/client/clients_broker.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <vector>

namespace kel {

using peer_iterator = std::vector<boost::asio::ip::tcp::endpoint>::const_iterator;

// Asks the peers in order ("reading configuration from node %s:%u") until
// one answers with its configuration, written to `out`. `error` is the last
// peer's error; true when a peer answered. REQUIRES: `broker` runs.
// A raised `stopping` ends the walk with operation_aborted.
bool ask_peers_for_configuration(peer_iterator first, peer_iterator last, network::clients_broker& broker,
                                 config::configuration& out, boost::system::error_code& error,
                                 const chord::stop_signal& stopping = {});

// Copies the ring-wide settings of `ring` into `own`: the replication
// factor, the transient flag (what makes two nodes fit one ring) and the
// limiter. Everything else, the depot root included, stays local.
void adopt_ring_configuration(const config::configuration& ring, config::configuration& own);

// Adopts `ring` as above and validates `own` again. A refusal is logged
// and returned as invalid_argument: the node must not start on it.
boost::system::error_code apply_ring_configuration(const config::configuration& ring, config::configuration& own,
                                                   const sys::memory_usage& memory);

// Without bootstrapping peers, nothing. Otherwise asks them through a
// clients broker of its own, with the configured request time-out, adopts
// the first answer ("updated global configuration parameters with remote
// information") through apply_ring_configuration(). The error of the last
// peer when none answers, or the refusal of the adopted configuration;
// operation_aborted as soon as `stopping` is raised.
boost::system::error_code fetch_ring_configuration(config::configuration& configuration,
                                                   const sys::memory_usage& memory,
                                                   const chord::stop_signal& stopping = {});

}  // namespace kel
