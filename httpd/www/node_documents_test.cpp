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
#include <vector>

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

endpoint endpoint_of(testing::memory_node& node) {
    return endpoint(boost::asio::ip::make_address("127.0.0.1"), node.port());
}

// Every route that names a node refuses one that is neither the bridge's
// nor on its ring, before anything is asked of it.
TEST_F(node_documents, node_off_the_bridge_ring_is_refused_unasked) {
    testing::memory_node alone;
    const endpoint bridge_node = endpoint_of(alone);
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

// While the bridge's node does not answer, whether a node is on its ring
// cannot be told: the node is unavailable, not forbidden.
TEST_F(node_documents, node_unchecked_while_the_bridge_node_is_down_is_503) {
    const endpoint bridge_node = silent_node();
    const endpoint elsewhere(boost::asio::ip::make_address("127.0.0.2"), 80);
    testing::log_capture log;
    const answer a = dispatch(status{elsewhere, "cb"}, bridge_node, "html");
    EXPECT_EQ(a.status, 503);
    EXPECT_FALSE(logged(log, "refused daemon"));
}

// A ring of three whose middle node accepts connections but never answers,
// as a stopped process does: the bridge's node names the third as its
// predecessor, so that one is served at once, without waiting on the frozen
// node.
TEST_F(node_documents, live_node_is_served_while_another_is_frozen) {
    const std::uint64_t third = UINT64_MAX / 3;
    testing::memory_node first(1, id{0, 0, 0, third});
    testing::memory_node last(1, id{0, 0, 0, 3 * third});
    boost::asio::io_context idle;
    boost::asio::ip::tcp::acceptor frozen(idle, endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::vector<node_info> members{first.info(), node_info{id{0, 0, 0, 2 * third}, frozen.local_endpoint()},
                                         last.info()};
    first.set_ring(members);
    last.set_ring(members);

    const auto started = std::chrono::steady_clock::now();
    const answer a = dispatch(status{endpoint_of(last), ""}, endpoint_of(first), "html");
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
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
