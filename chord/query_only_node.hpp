// kel::chord::query_only_node, a view of the ring that only asks: it has an
// identity and a clients broker, no request processor, so a request
// addressed to itself is refused (chord error 6). The start-up fetch of the
// ring's configuration asks the bootstrapping peers through one.
#pragma once

#include "chord/ring_exchange.hpp"
#include "config/configuration.hpp"

namespace kel::chord {

class query_only_node final : public exchange_owner {
public:
    // REQUIRES: `broker` outlives the node and runs while it asks. Each
    // request ends at the broker's request time-out (a ring question too:
    // the start-up fetch waits as long as the operator set), or at once when
    // `stopping` is raised.
    query_only_node(const node_info& self, network::clients_broker& broker, stop_signal stopping = {})
        : self_(self), transport_(broker), stopping_(std::move(stopping)) {}

    node_info own_info() const override { return self_; }
    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer,
                                   const chord_message& request) override {
        return transport_.exchange(peer, request, stopping_, std::chrono::milliseconds(0));
    }
    void forget(const boost::asio::ip::tcp::endpoint& peer) override { transport_.forget(peer); }
    // Logs "local request of type %s for query only node is not supported".
    chord_message answer_locally(chord_message request) override;

private:
    const node_info self_;
    broker_transport transport_;
    const stop_signal stopping_;
};

// The configuration of `peer`, both sections, into `out`.
boost::system::error_code fetch_remote_config(query_only_node& asker, const node_info& peer,
                                              config::configuration& out);

}  // namespace kel::chord
