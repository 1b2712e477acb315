#include "httpd/www/node_documents.hpp"

#include "config/json/parser.hpp"
#include "core/testing/log_capture.hpp"
#include "httpd/www/dispatch.hpp"
#include "network/handle/testing/memory_ring.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

namespace kel::www {
namespace {

// A loopback port that nothing listens on.
endpoint silent_node() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint();
}

// The client library's service and logger end with each test, as in a program.
class node_documents : public ::testing::Test {
protected:
    void TearDown() override { kel_uninitialize_api(); }
};

bool logged(const testing::log_capture& log, const std::string& start) {
    for (const std::string& m : log.messages()) {
        if (m.rfind(start, 0) == 0) return true;
    }
    return false;
}

TEST_F(node_documents, unreachable_node_is_503_naming_the_node) {
    testing::log_capture log;
    const endpoint node = silent_node();
    answer a;
    execute(topology{node, "cb"}, a, node);
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.content.empty());
    EXPECT_TRUE(logged(log, "could not connect to daemon (127.0.0.1:" + std::to_string(node.port()) + "): "));
}

// Every route that names a node refuses one that is neither the bridge's
// nor on its ring, before anything is asked of it.
TEST_F(node_documents, node_off_the_bridge_ring_is_refused_unasked) {
    const endpoint bridge_node = silent_node();
    const endpoint elsewhere(boost::asio::ip::make_address("127.0.0.2"), 80);
    const time_point start(std::chrono::hours(24 * 365 * 45));
    const time_point end = start + std::chrono::hours(1);
    const std::pair<const char*, request> routes[] = {
        {"config", config{elsewhere, ""}},
        {"history", past_statuses{elsewhere, start, end, "cb"}},
        {"cluster_history", cluster_past_statuses{elsewhere, start, end, "cb"}},
        {"cluster_status", cluster_status{elsewhere, "cb"}},
        {"cluster_topology", cluster_topology{elsewhere, "cb"}},
    };
    for (const auto& [route, record] : routes) {
        testing::log_capture log;
        const answer a = dispatch(record, bridge_node, "html");
        EXPECT_EQ(a.status, 403) << route;
        EXPECT_TRUE(logged(log, "refused daemon (127.0.0.2:80)")) << route;
        EXPECT_FALSE(logged(log, "could not connect to")) << route;
        EXPECT_FALSE(logged(log, "could not get the node")) << route;
    }
}

endpoint endpoint_of(testing::memory_node& node) {
    return endpoint(boost::asio::ip::make_address("127.0.0.1"), node.port());
}

bool is_json(const std::string& text) {
    json::value document;
    return !json::parse(text, document);
}

TEST_F(node_documents, documents_of_the_bridge_node_and_of_its_ring) {
    testing::memory_ring ring(3);
    const endpoint bridge_node = endpoint_of(ring.node(0));
    answer a;
    execute(status{bridge_node, ""}, a, bridge_node);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_TRUE(is_json(a.content)) << a.content;

    // The last node of the ring is found walking the successors.
    execute(topology{endpoint_of(ring.node(2)), "cb"}, a, bridge_node);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/javascript");
    ASSERT_GE(a.content.size(), 5u);
    EXPECT_EQ(a.content.substr(0, 3), "cb(");
    EXPECT_EQ(a.content.substr(a.content.size() - 2), ");");
    EXPECT_TRUE(is_json(a.content.substr(3, a.content.size() - 5))) << a.content;

    execute(config{endpoint_of(ring.node(1)), ""}, a, bridge_node);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(is_json(a.content)) << a.content;
}

}  // namespace
}  // namespace kel::www
