#include "chord/silent_peers.hpp"

#include <algorithm>

namespace kel::chord {

namespace {

// Peers are the ring's nodes, but a notice may name any address: the set
// stays small whatever the notices name.
constexpr std::size_t max_silent_peers = 64;

}  // namespace

void silent_peers::failed(const tcp_endpoint& peer) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->silent.size() >= max_silent_peers && state_->silent.count(peer) == 0) {
        state_->silent.erase(state_->silent.begin());
    }
    state_->silent.insert(peer);
}

void silent_peers::answered(const tcp_endpoint& peer) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->silent.erase(peer);
}

bool silent_peers::contains(const tcp_endpoint& peer) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->silent.count(peer) != 0;
}

std::chrono::milliseconds silent_peers::limit_for(const tcp_endpoint& peer, std::chrono::milliseconds limit) const {
    if (!contains(peer)) return limit;
    return limit.count() == 0 ? silent_peer_probe_limit : std::min(limit, silent_peer_probe_limit);
}

}  // namespace kel::chord
