// For tests: ring nodes in the test process that reach each other through a
// transport handing every request to the addressed node's ring-request
// stage, as the network would, without sockets. A node taken off the
// transport is "down": requests to it are refused.
#pragma once

#include "chord/arc.hpp"
#include "chord/node.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kel::testing {

class in_process_transport final : public chord::peer_transport {
public:
    void attach(chord::node& ring) {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_[ring.get_self().endpoint] = &ring;
    }
    void detach(const boost::asio::ip::tcp::endpoint& endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.erase(endpoint);
    }

    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer, const chord::chord_message& request,
                                   const chord::stop_signal& stop, std::chrono::milliseconds) override {
        if (stop.raised()) return {boost::asio::error::operation_aborted, {}, {}};
        chord::node* target = find(peer);
        if (target == nullptr) return {boost::asio::error::connection_refused, {}, {}};
        return {{}, target->answer_locally(request), {}};
    }
    void forget(const boost::asio::ip::tcp::endpoint&) override {}
    // Nodes in one process have no kernels to hold replicas.
    boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint&, network::forwarded_request) override {
        return boost::asio::error::operation_not_supported;
    }

private:
    chord::node* find(const boost::asio::ip::tcp::endpoint& endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = nodes_.find(endpoint);
        return found == nodes_.end() ? nullptr : found->second;
    }

    std::mutex mutex_;
    std::map<boost::asio::ip::tcp::endpoint, chord::node*> nodes_;  // guarded by mutex_
};

// Bound nodes on 127.0.0.1, ports from 20000 on, without stabilization
// threads: the test drives the ring.
class in_process_ring {
public:
    chord::node& add(const id& node_id, std::uint32_t replication_factor = 1) {
        auto configuration = std::make_unique<config::configuration>();
        configuration->local.chord.node_id = node_id;
        configuration->local.chord.no_stabilization = true;
        configuration->global.depot.replication_factor = replication_factor;
        auto ring = std::make_unique<chord::node>(*configuration);
        ring->set_transport(transport);
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      static_cast<unsigned short>(20000 + nodes.size()));
        if (ring->bind(endpoint)) throw std::runtime_error("bind failed");
        transport.attach(*ring);
        configurations.push_back(std::move(configuration));
        nodes.push_back(std::move(ring));
        return *nodes.back();
    }

    // The node responsible for t: the first at or after t, clockwise.
    const chord::node& owner_of(const id& t) const {
        const chord::node* best = nullptr;
        for (const auto& n : nodes) {
            const id distance = n->get_self().id - t;
            if (best == nullptr || distance < best->get_self().id - t) best = n.get();
        }
        return *best;
    }

    // Every node's predecessor and successor set to their true neighbours.
    void link_correctly() {
        std::vector<chord::node*> sorted;
        for (auto& n : nodes) sorted.push_back(n.get());
        std::sort(sorted.begin(), sorted.end(),
                  [](chord::node* a, chord::node* b) { return a->get_self().id < b->get_self().id; });
        const std::size_t count = sorted.size();
        for (std::size_t i = 0; i < count; ++i) {
            sorted[i]->set_neighbours(sorted[(i + count - 1) % count]->get_self());
            sorted[i]->set_successor(sorted[(i + 1) % count]->get_self());
        }
    }

    // Whether each node's successor's predecessor is the node itself.
    bool consistent() const {
        for (const auto& n : nodes) {
            const node_info successor = n->successor_info();
            const auto next = std::find_if(nodes.begin(), nodes.end(),
                                           [&](const auto& m) { return m->get_self().id == successor.id; });
            if (next == nodes.end() || (*next)->predecessor_info().id != n->get_self().id) return false;
            if (!n->get_arc().is_valid()) return false;
        }
        return true;
    }

    in_process_transport transport;
    std::vector<std::unique_ptr<config::configuration>> configurations;
    std::vector<std::unique_ptr<chord::node>> nodes;
};

}  // namespace kel::testing
