// Five keld processes on loopback form one ring through the first; a client
// connected to any node reaches every entry; a node killed outright is
// closed over and rejoins when it comes back; SIGINT stops every node
// promptly. Every wait polls an event (a node answering, the arcs agreeing,
// a process ending) against a deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "network/server/nexus.hpp"
#include "network/server/session_reply.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <memory>

namespace kel {
namespace {

using namespace testing;

std::string alias_of(int i) { return "ring entry " + std::to_string(i); }
std::string content_of(int i) { return "content of entry " + std::to_string(i); }

TEST(keld_ring, five_nodes_form_a_ring_serve_every_entry_close_over_a_killed_node_and_stop_on_sigint) {
    testing::scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = testing::distinct_ports(5);
    auto start = [&](std::size_t i) {
        const std::optional<std::uint16_t> peer = i == 0 ? std::nullopt : std::optional<std::uint16_t>(ports[0]);
        auto node = std::make_unique<keld_process>(directory.path() / ("node" + std::to_string(i)), ports[i],
                                                   ring_options(peer));
        EXPECT_TRUE(eventually(seconds(60), [&] { return ping(ports[i]).has_value(); })) << "node " << i;
        return node;
    };
    std::vector<std::unique_ptr<keld_process>> nodes;
    for (std::size_t i = 0; i < ports.size(); ++i) nodes.push_back(start(i));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));

    {
        client_handle writer(ports[3]);
        ASSERT_TRUE(writer.connected());
        // A node that has just joined answers "try again later" (18) for
        // what it holds until it has pulled it from its neighbours, a put of
        // a new entry too; nothing else.
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(once_arrived([&] { return writer.put(alias_of(i), content_of(i)); }), 0) << alias_of(i);
        }
    }
    for (const auto port : ports) {
        client_handle reader(port);
        ASSERT_TRUE(reader.connected()) << port;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(reader.get_once_arrived(alias_of(i)), content_of(i)) << alias_of(i) << " via " << port;
        }
    }

    // Killed outright: the others close the ring over the gap.
    nodes[2]->kill_now();
    std::vector<std::uint16_t> survivors = ports;
    survivors.erase(survivors.begin() + 2);
    ASSERT_TRUE(eventually(seconds(180), [&] { return one_ring(survivors); }));

    // Back on the same endpoint, it joins again.
    nodes[2] = start(2);
    ASSERT_TRUE(eventually(seconds(180), [&] { return one_ring(ports); }));

    for (auto& node : nodes) node->signal(SIGINT);
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->wait_exit(seconds(20)), 0) << "node " << i;
}

// A peer that answers every request with its configuration: a joiner gets
// the ring's configuration from it, and no answer to its join.
class configuration_only_peer final : public network::request_processor {
public:
    configuration_only_peer() : server_(settings().local, *this) {
        answer_.global.depot.transient = true;
        if (server_.run()) throw std::runtime_error("cannot start the configuration-only peer");
    }
    std::uint16_t port() const { return server_.listening_endpoint().port(); }
    void run_components(network::session_reply& exchange) override { exchange.message = answer_; }

private:
    static config::configuration settings() {
        config::configuration c;
        c.local.network.listen_on = loopback(0);
        c.local.network.partitions_count = 1;
        c.local.network.server_sessions = 50;
        return c;
    }

    config::configuration answer_;
    network::nexus server_;
};

TEST(keld_ring, a_node_whose_peer_does_not_let_it_join_fails_its_start_after_three_attempts) {
    testing::scoped_test_directory directory;
    configuration_only_peer peer;
    keld_process node(directory.path() / "joiner", testing::free_port(), ring_options(peer.port()));
    // Three attempts five seconds apart.
    EXPECT_EQ(node.wait_exit(seconds(120)), 1);
    const std::string log = node.log();
    EXPECT_NE(log.find("updated global configuration parameters with remote information"), std::string::npos) << log;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string line =
            "cannot join ring, the specified node(s) did not respond. attempt " + std::to_string(attempt) + "/3";
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("successfully started"), std::string::npos);
}

}  // namespace
}  // namespace kel
