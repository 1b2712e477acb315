// A node assembled in process as the daemon assembles it: the kernel, the
// ring node, the clients broker through which it reaches its peers, the
// request processor and the network server. It starts when built and comes
// down in the reverse order when destroyed. The ring node runs no
// stabilization: it stays alone unless the test links it to others.
#pragma once

#include "chord/node_processor.hpp"
#include "config/configuration.hpp"
#include "kernel/mcp.hpp"
#include "network/client/clients_broker.hpp"
#include "network/server/nexus.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace kel::testing {

// One partition and a few server sessions on a free loopback port, with the
// store under `root` and a 1 MiB cache.
inline config::configuration loopback_configuration(const boost::filesystem::path& root) {
    config::configuration configuration;
    configuration.local.chord.node_id = id{11, 0, 0, 0};
    configuration.local.network.listen_on =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    configuration.local.network.partitions_count = 1;
    configuration.local.network.server_sessions = 4;
    configuration.global.depot.root = root;
    configuration.global.limiter.max_bytes = 1 << 20;
    return configuration;
}

// REQUIRES: `configuration` outlives the node.
template <typename Persistence>
class assembled_node {
public:
    explicit assembled_node(const config::configuration& configuration)
        : kernel_(configuration),
          ring_(configuration),
          broker_(std::chrono::duration_cast<std::chrono::seconds>(configuration.local.network.client_timeout)),
          peer_(ring_),
          processor_(ring_, kernel_),
          server_(configuration.local, processor_) {
        ring_.set_clients_broker(broker_);
        kernel_.set_range_peer(peer_);
        kernel_.set_copies_arrived_hook(
            [this](const node_info& from, const chord::interval& range, std::chrono::steady_clock::time_point asked_at) {
                ring_.copies_arrived(from, range, asked_at);
            });
        kernel_.set_hand_over_hook([this](bool settled) { ring_.strays_handed_over(settled); });
        ring_.set_last_update_source([this] { return kernel_.entries().last_update(); });
        ring_.set_hand_over_sink(
            [this](const node_info& self, const chord::interval& strays) { return kernel_.hand_over(self, strays); });
        EXPECT_FALSE(kernel_.run());
        EXPECT_FALSE(broker_.run());
        EXPECT_FALSE(server_.run());
        EXPECT_FALSE(ring_.bind(endpoint()));
    }

    // The kernel's range workers may be waiting on a peer: the ring's stop
    // ends their exchanges before the kernel joins them, while the ring
    // still exists.
    ~assembled_node() {
        server_.stop();
        ring_.stop();
        kernel_.stop();
    }

    boost::asio::ip::tcp::endpoint endpoint() const { return server_.listening_endpoint(); }
    chord::node& ring() noexcept { return ring_; }
    kernel::mcp<Persistence>& kernel() noexcept { return kernel_; }

private:
    // Declared in start order: members are destroyed server first, kernel last.
    kernel::mcp<Persistence> kernel_;
    chord::node ring_;
    network::clients_broker broker_;
    kernel::ring_peer peer_;
    chord::node_processor<kernel::mcp<Persistence>> processor_;
    network::nexus server_;
};

}  // namespace kel::testing
