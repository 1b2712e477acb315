/*
 * Fetches the ring-wide settings from the first bootstrapping peer that answers and merges them
 * into the node's own configuration. fetch_ring_configuration() starts a temporary clients broker,
 * walks the peers, stops the broker, and only then adopts and validates the answer.
 */
#include "chord/ring_configuration.hpp"

#include "chord/query_only_node.hpp"
#include "config/validation.hpp"
#include "core/log/log.hpp"
#include "network/client/connect_patience.hpp"

#include <boost/asio/error.hpp>

#include <chrono>

namespace kel {

using boost::system::error_code;
using log::log_level;

bool ask_peers_for_configuration(peer_iterator first, peer_iterator last, network::clients_broker& broker,
                                 config::configuration& out, error_code& error, const chord::stop_signal& stopping) {
    // Known by their endpoints only: the asker takes none of them for itself.
    chord::query_only_node asker(node_info{}, broker, stopping);
    for (; first != last; ++first) {
        // Checked before each peer, the first included; the abort replaces the error an earlier
        // peer may have left.
        if (stopping.raised()) {
            error = boost::asio::error::operation_aborted;
            return false;
        }
        log::log(log_level::info, boost::format("reading configuration from node %s:%u") %
                                      first->address().to_string() % first->port());
        // Each failure overwrites the one before, so after the loop the error is that of the last
        // peer. The zero identifier keeps the peer from being taken for the asker itself.
        error = chord::fetch_remote_config(asker, node_info{id{}, *first}, out);
        if (!error) return true;
    }
    return false;
}

void adopt_ring_configuration(const config::configuration& ring, config::configuration& own) {
    // The depot is copied field by field, as a copy of the whole would replace this node's root;
    // the limiter is ring-wide as a whole.
    own.global.depot.replication_factor = ring.global.depot.replication_factor;
    own.global.depot.transient = ring.global.depot.transient;
    own.global.limiter = ring.global.limiter;
}

error_code apply_ring_configuration(const config::configuration& ring, config::configuration& own,
                                    const sys::memory_usage& memory) {
    // Validation needs the merged result, so own already holds the ring's values when it is
    // refused.
    adopt_ring_configuration(ring, own);
    // The ring's settings may not fit this node (a persistent ring and a
    // depot root this node cannot write): the node must not start on them.
    if (const auto refused = config::validate_configuration(memory, own)) {
        // The reason appears only in the log; the caller gets the same code for every refusal.
        log::log(log_level::error, boost::format("the ring's configuration does not fit this node: %s") % refused->reason);
        return make_error_code(boost::system::errc::invalid_argument);
    }
    return {};
}

error_code fetch_ring_configuration(config::configuration& configuration, const sys::memory_usage& memory,
                                    const chord::stop_signal& stopping) {
    const auto& peers = configuration.local.chord.bootstrapping_peers;
    if (peers.empty()) return {};

    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(configuration.local.network.client_timeout);
    // The cast to seconds drops any fraction, and a negative time-out becomes zero.
    network::clients_broker broker(std::max(timeout, std::chrono::seconds::zero()));
    if (error_code error = broker.run()) {
        log::log(log_level::error, boost::format("cannot start the local client broker: %s") % error.message());
        return error;
    }
    // Answers are written here first, so a walk without an answer leaves the node's configuration
    // unchanged.
    config::configuration remote;
    error_code error;
    // The start's thread serves nobody else: a peer started a moment later
    // is reached on the second connect.
    const network::patient_connects patience;
    const bool answered = ask_peers_for_configuration(peers.begin(), peers.end(), broker, remote, error, stopping);
    // Stopped before the result is looked at, so that both outcomes pass through it.
    broker.stop();
    if (!answered) return error;

    if (error_code refused = apply_ring_configuration(remote, configuration, memory)) return refused;
    log::log(log_level::info, boost::format("updated global configuration parameters with remote information"));
    return {};
}

}  // namespace kel
