#include "chord/ring_configuration.hpp"

#include "core/testing/log_capture.hpp"
#include "network/client/testing/scripted_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kel {
namespace {

TEST(ring_configuration, only_the_ring_wide_part_is_adopted) {
    config::configuration ring;
    ring.global.depot.replication_factor = 3;
    ring.global.depot.transient = true;
    ring.global.depot.root = "/somewhere/else";
    ring.global.depot.sync = true;
    ring.global.depot.max_bytes = 77;
    ring.global.limiter.max_in_entries_count = 12;
    ring.global.limiter.max_bytes = 34;
    ring.local.chord.node_id = id{9, 0, 0, 0};

    config::configuration own;
    own.global.depot.root = "mine";
    own.local.chord.node_id = id{1, 0, 0, 0};
    adopt_ring_configuration(ring, own);

    EXPECT_EQ(own.global.depot.replication_factor, 3u);
    EXPECT_TRUE(own.global.depot.transient);
    EXPECT_EQ(own.global.limiter.max_in_entries_count, 12u);
    EXPECT_EQ(own.global.limiter.max_bytes, 34u);
    // What belongs to this node's own disk stays its own.
    EXPECT_EQ(own.global.depot.root, "mine");
    EXPECT_FALSE(own.global.depot.sync);
    EXPECT_EQ(own.global.depot.max_bytes, 0u);
    EXPECT_EQ(own.local.chord.node_id, (id{1, 0, 0, 0}));
}

// The adopted configuration is checked again: a persistent ring cannot be
// joined by a node whose depot root cannot be created.
TEST(ring_configuration, adopted_configuration_is_validated_again) {
    sys::memory_usage memory;
    memory.physmem.total = 1u << 30;
    memory.physmem.used = 1u << 20;
    struct test_case {
        const char* name;
        bool ring_transient;
        boost::system::errc::errc_t expected;
    };
    const test_case cases[] = {
        {"transient ring: no depot needed", true, boost::system::errc::success},
        {"persistent ring: unusable depot root", false, boost::system::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        config::configuration ring;
        ring.global.depot.transient = c.ring_transient;
        ring.global.depot.replication_factor = 1;
        config::configuration own;
        own.global.depot.transient = true;
        own.global.depot.root = "/dev/null/depot";
        own.local.chord.node_id = id{1, 0, 0, 0};
        const boost::system::error_code error = apply_ring_configuration(ring, own, memory);
        EXPECT_TRUE(error == c.expected) << c.name << ": " << error.message();
    }
}

// A peer that starts listening a moment after the fetch's first connect was
// refused is still asked: the start-up tries a refused connect once more a
// second later. (The peer never answers here: the fetch ends at its
// request time-out instead of the refusal.)
TEST(ring_configuration, a_peer_that_listens_a_moment_later_is_asked) {
    testing::log_capture log;
    const auto peer = testing::closed_port();
    boost::asio::io_context loop;
    boost::asio::ip::tcp::acceptor late(loop);
    boost::system::error_code listen_error;
    std::thread listen_after_refusal([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testing::count_containing(log.messages(), "trying again in one second") == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        late.open(peer.protocol(), listen_error);
        if (!listen_error) late.bind(peer, listen_error);
        if (!listen_error) late.listen(boost::asio::socket_base::max_listen_connections, listen_error);
    });
    config::configuration configuration;
    configuration.local.network.client_timeout = std::chrono::seconds(1);
    configuration.local.chord.bootstrapping_peers = {peer};
    const boost::system::error_code error = fetch_ring_configuration(configuration, sys::memory_usage());
    listen_after_refusal.join();
    ASSERT_FALSE(listen_error) << listen_error.message();
    EXPECT_EQ(error, boost::system::errc::timed_out) << error.message();
}

}  // namespace
}  // namespace kel
