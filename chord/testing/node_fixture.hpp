// For tests of the stages of one chord node: identifiers and node records
// named by a small number, and a fixture holding the node under test with
// its log captured: id 200, bound to 127.0.0.1:2836 and alone, until
// join_neighbours() gives it predecessor 100 on port 1100 and successor 300
// on port 1300.
#pragma once

#include "chord/node.hpp"
#include "config/configuration.hpp"
#include "core/node_info.hpp"
#include "core/testing/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdint>

namespace kel::testing {

inline id make_id(std::uint64_t low) { return id{low, 0, 0, 0}; }

inline node_info at(std::uint64_t x, std::uint16_t port) {
    return node_info{make_id(x), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)};
}

inline config::configuration configuration_of(std::uint64_t node_id) {
    config::configuration configuration;
    configuration.local.chord.node_id = make_id(node_id);
    return configuration;
}

inline const boost::asio::ip::tcp::endpoint node_endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836);

struct node_fixture : ::testing::Test {
    node_fixture() { EXPECT_FALSE(ring.bind(node_endpoint)); }

    void join_neighbours() {
        node_info previous;
        ASSERT_TRUE(ring.predecessor_changed(at(100, 1100), previous));
        ASSERT_TRUE(ring.successor_changed(at(300, 1300), previous));
    }

    log_capture capture;
    const config::configuration configuration = configuration_of(200);
    chord::node ring{configuration};
};

}  // namespace kel::testing
