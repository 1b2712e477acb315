// kel::chord::silent_peers: the peers that left the node's last request to
// them without an answer (a time-out, a refused or broken connection) and
// have not answered since.
//
// A frozen process (stopped, or stalled in a long pause) still accepts
// connections and never answers: every question to it costs the whole time
// limit. Once a peer has failed, the node asks it only with a short probe
// (silent_peer_probe_limit), waits no longer than the probe for the requests
// to it already under way (node::exchange), does not wait on it for a copy
// of a write longer than the probe, and does not take it back as its
// successor until it answers again. Any answer, an error reply included,
// ends its silence.
//
// A handle on shared state, so that a request's completion may mark its peer
// after the node is gone. Any thread; one mutex, held only for the lookup.
#pragma once

#include "core/tcp_endpoint.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace kel::chord {

// How long a question to a silent peer may take: a live peer answers a ring
// question in milliseconds, so one that stays silent for this long after it
// failed once is taken as gone for now.
constexpr std::chrono::milliseconds silent_peer_probe_limit{2000};

class silent_peers {
public:
    silent_peers() : state_(std::make_shared<state>()) {}

    void failed(const tcp_endpoint& peer) const;
    void answered(const tcp_endpoint& peer) const;
    bool contains(const tcp_endpoint& peer) const;

    // `limit` for a request to `peer` (zero standing for the client's
    // time-out), cut to the probe when the peer is silent.
    std::chrono::milliseconds limit_for(const tcp_endpoint& peer, std::chrono::milliseconds limit) const;

private:
    struct state {
        std::mutex mutex;
        std::set<tcp_endpoint> silent;  // guarded by mutex
    };
    std::shared_ptr<state> state_;
};

}  // namespace kel::chord
