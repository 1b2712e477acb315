// Entering a ring through a peer, and filling the fingers from it.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"
#include "network/client/connect_patience.hpp"

#include <boost/asio/error.hpp>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;
using tcp = boost::asio::ip::tcp;
using write_lock = std::unique_lock<std::shared_mutex>;

namespace {

constexpr int join_attempts = 3;
constexpr std::chrono::seconds pause_between_attempts{5};

error_code invalid_argument() { return boost::system::errc::make_error_code(boost::system::errc::invalid_argument); }

// A peer known only by its endpoint: never taken for the node itself.
node_info at(const tcp::endpoint& endpoint) { return node_info{id{}, endpoint}; }

// Asks `peer` which node is responsible for the own id.
error_code ask_successor(node& ring, const tcp::endpoint& peer, const id& own, arc& found) {
    network::reply_result result = send_and_check_reply(ring, at(peer), chord_request_get_successor_of{own});
    if (result.error) {
        log::log(log_level::error, boost::format("cannot join node %s, get successor request failed: %s") %
                                       network::endpoint_to_string(peer) % result.error.message());
        return result.error;
    }
    const arc* answer = std::get_if<arc>(&result.reply);
    if (answer == nullptr) {
        log::log(log_level::error,
                 boost::format("cannot join node: %s, invalid successor information") % network::endpoint_to_string(peer));
        return make_error_code(chord_error::unexpected_reply);
    }
    found = *answer;
    return {};
}

// Each peer in turn until one lets the node join.
error_code join_peers(node& ring, const std::vector<tcp::endpoint>& peers) {
    error_code error;
    for (const auto& peer : peers) {
        if (!(error = ring.join(peer))) return {};
    }
    return error;
}

}  // namespace

error_code node::join(const tcp::endpoint& peer) {
    const node_info self = get_self();
    if (!self.has_endpoint()) {
        log::log(log_level::error, boost::format("cannot join endpoint (%s), local node not initialized") %
                                       network::endpoint_to_string(peer));
        return boost::asio::error::not_connected;
    }
    if (peer.address().is_unspecified() || peer.port() == 0) {
        log::log(log_level::error, boost::format("cannot join %s: the address is invalid") % network::endpoint_to_string(peer));
        return invalid_argument();
    }
    if (peer == self.endpoint) {
        log::log(log_level::error, boost::format("node cannot join itself (%s)") % network::endpoint_to_string(peer));
        return invalid_argument();
    }
    log::log(log_level::info, boost::format("joining node: %s") % network::endpoint_to_string(peer));
    reset_to_self();

    arc found;
    if (error_code error = ask_successor(*this, peer, self.id, found)) return error;
    // A ring that still holds this node from an earlier run answers with
    // the node itself: the peer stands in until stabilization finds the
    // right successor.
    if (found.self.id == self.id) {
        if (error_code error = ping(at(peer), found)) return error;
    }
    const node_info successor = found.self;

    bool incoherent = false;
    if (error_code error = check_configuration_coherence(successor, incoherent)) return error;
    if (incoherent) return make_error_code(chord_error::topology_mismatch);

    set_neighbours(successor);
    if (error_code error = init_fingers(successor)) {
        log::log(log_level::error, boost::format("cannot join, fingers initialization failed with peer %s: %s") %
                                       network::endpoint_to_string(successor.endpoint) % error.message());
        return error;
    }
    // set_neighbours made what the node holds arriving: from now on that
    // decides what it answers from its store.
    write_lock guard(arc_mutex_);
    record_.enter_ring();
    publish_record(record_.generation());
    return {};
}

error_code node::init_fingers(const node_info& peer) {
    finger_table table = reset_fingers(get_arc());
    const id own = table[0].node.self.id;
    if (error_code error = get_successor_of(peer, table[0].start, table[0].node)) return error;
    for (std::size_t i = 0; i + 1 < finger_count; ++i) {
        // Starts that fall before the previous finger's node share it.
        if (interval{own, table[i].node.self.id}.contains_closed_open(table[i + 1].start)) {
            table[i + 1].node = table[i].node;
        } else if (error_code error = get_successor_of(peer, table[i + 1].start, table[i + 1].node)) {
            return error;
        }
    }
    set_fingers(table.data(), table.data() + table.size());
    log::log(log_level::debug, boost::format("fingers initialized"));
    return {};
}

error_code node::join_ring() {
    const auto& peers = configuration_.local.chord.bootstrapping_peers;
    if (peers.empty()) {
        log::log(log_level::info, boost::format("the node is not configured to join any peer"));
        return {};
    }
    // The start's thread serves nobody else: a refused connect is tried
    // once more a second later.
    const network::patient_connects patience;
    error_code error;
    for (int attempt = 1; attempt <= join_attempts; ++attempt) {
        error = join_peers(*this, peers);
        // A ring that refused this node's configuration refuses it again.
        if (!error || error == chord_error::topology_mismatch) return error;
        log::log(log_level::error,
                 boost::format("cannot join ring, the specified node(s) did not respond. attempt %d/%d") % attempt %
                     join_attempts);
        if (!stopping_.sleep_for(pause_between_attempts)) break;
    }
    return error;
}

}  // namespace kel::chord
