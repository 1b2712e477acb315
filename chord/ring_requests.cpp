// The ring node's questions to one peer, and its side of the ring request
// exchange.
#include "chord/node.hpp"
#include "chord/node_ref.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"

#include <boost/asio/error.hpp>

namespace kel::chord {

using boost::system::error_code;

network::reply_result node::exchange(const boost::asio::ip::tcp::endpoint& peer, const chord_message& request) {
    if (transport_ == nullptr) return {make_error_code(chord_error::internal_error), {}, {}};
    network::reply_result result =
        transport_->exchange(peer, request, stopping_, silent_.limit_for(peer, request_time_limit(request)));
    if (stopping_.raised()) return result;
    if (!result.error) {
        silent_.answered(peer);
        return result;
    }
    silent_.failed(peer);
    // The requests to it under way already, a pull's listing among them,
    // would each wait out the client's time-out: as long as a freeze, with
    // the node's own arrival queued behind that pull.
    transport_->hurry(peer, silent_peer_probe_limit);
    // A peer that does not answer may have left the ring.
    request_stabilization();
    return result;
}

error_code node::send_async(const node_info& peer, network::forwarded_request request) {
    if (transport_ == nullptr) return make_error_code(chord_error::internal_error);
    if (stopping_.raised()) return boost::asio::error::operation_aborted;
    request.time_limit = silent_.limit_for(peer.endpoint, request.time_limit);
    // The completion may run after the node is gone: it holds the pass
    // request and the silent peers, not the node.
    request.callback = [pass = stabilizer_.request_pass(), stop = stopping_, silent = silent_, to = peer.endpoint,
                        callback = std::move(request.callback)](network::reply_result& outcome) {
        if (!stop.raised()) {
            if (!outcome.error) {
                silent.answered(to);
            } else {
                silent.failed(to);
                pass();
            }
        }
        if (callback) callback(outcome);
    };
    if (error_code error = transport_->send_async(peer.endpoint, std::move(request))) {
        if (!stopping_.raised()) {
            silent_.failed(peer.endpoint);
            request_stabilization();
        }
        return error;
    }
    return {};
}

void node::forget(const boost::asio::ip::tcp::endpoint& peer) {
    if (transport_ != nullptr) transport_->forget(peer);
}

chord_message node::answer_locally(chord_message request) { return node_ref(*this).process(std::move(request)); }

error_code node::ping(const node_info& peer, arc& out) { return request_reply(*this, peer, chord_request_ping{}, out); }

error_code node::remote_closest_preceding_finger(const node_info& peer, const id& target, arc& out) {
    return request_reply(*this, peer, chord_request_closest_preceding_finger{target}, out);
}

error_code node::get_successor_of(const node_info& peer, const id& target, arc& out) {
    return request_reply(*this, peer, chord_request_get_successor_of{target}, out);
}

error_code node::get_predecessor(const node_info& peer, node_info& out) {
    return request_reply(*this, peer, chord_request_get_predecessor{}, out);
}

error_code node::notify(const node_info& peer) {
    network::node_reply_ok ok;
    return request_reply(*this, peer, chord_request_predecessor_changed{get_self()}, ok);
}

// A node before the predecessor that takes this node as its successor has
// found the predecessor silent. Only the short probe of a silent peer is
// spent on its word: the predecessor check of this node's next pass would
// wait a ring question's whole time limit, seconds during which the range
// between them is refused by everyone.
bool node::predecessor_silent_on_notice(const node_info& predecessor) {
    silent_.failed(predecessor.endpoint);
    arc answer;
    if (!ping(predecessor, answer)) return false;
    log::log(log::log_level::warning,
             boost::format("our predecessor (%s) does not answer, as the node before it found: dropped") %
                 network::endpoint_to_string(predecessor.endpoint));
    invalidate_predecessor(predecessor);
    request_stabilization();
    return true;
}

bool node::notified_by(const node_info& candidate, node_info& previous) {
    const arc own = get_arc();
    previous = own.predecessor;
    if (!candidate.has_endpoint()) return false;
    if (candidate.id == own.predecessor.id && own.predecessor.has_endpoint()) return false;
    const bool from_farther =
        own.predecessor.has_endpoint() && !own.in_open_before_self(candidate.id, own.predecessor.id);
    if (from_farther && candidate.id == own.self.id) {
        request_stabilization();
        return false;
    }
    // Each check may wait on a ping, on a lookup thread that clients' queries
    // need too: a flood of notices naming silent addresses takes at most
    // these. A notice refused here comes again with the notifier's next pass.
    constexpr int max_notice_checks = 2;
    if (notice_checks_.fetch_add(1) >= max_notice_checks) {
        --notice_checks_;
        if (from_farther) request_stabilization();
        return false;
    }
    struct check_done {
        std::atomic<int>& checks;
        ~check_done() { --checks; }
    } done{notice_checks_};
    if (from_farther && !predecessor_silent_on_notice(own.predecessor)) {
        request_stabilization();
        return false;
    }
    arc reported;
    if (error_code error = ping(candidate, reported)) {
        log::log(log::log_level::warning, boost::format("predecessor notice for %s refused: it does not answer: %s") %
                                              network::endpoint_to_string(candidate.endpoint) % error.message());
        return false;
    }
    if (reported.self.id != candidate.id || reported.self.endpoint != candidate.endpoint ||
        reported.successor.id != own.self.id) {
        log::log(log::log_level::warning,
                 boost::format("predecessor notice for %x at %s refused: the node there answers as %x at %s with "
                               "successor %x") %
                     candidate.id % network::endpoint_to_string(candidate.endpoint) % reported.self.id %
                     network::endpoint_to_string(reported.self.endpoint) % reported.successor.id);
        return false;
    }
    if (!predecessor_changed(candidate, previous)) return false;
    // The successor keeps copies of the range the new predecessor takes
    // over, which this node no longer sends it, and answers replica reads
    // of them until told: the replication request tells it now, on a
    // lookup thread, so that the notifier's answer does not wait on a
    // successor that may be frozen. The next stable pass would tell it a
    // second or more later, while the new predecessor already takes writes.
    if (!lookups_.post([this] { request_successor_replication(); })) request_stabilization();
    return true;
}

error_code node::fetch_config(const node_info& peer, config::configuration& out) {
    return request_reply(*this, peer, chord_request_config{}, out);
}

}  // namespace kel::chord
