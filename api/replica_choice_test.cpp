/*
 * Checks the weights and the choice of a replica without a network. Small lambdas stand in for the
 * owner lookup and for the random engine, so a test decides which nodes exist and what is drawn.
 * They also record what they were asked, which shows the bound of a draw, the number of draws and
 * the order of the lookups.
 */
#include "api/replica_choice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <map>

namespace kel::api {
namespace {

using boost::asio::ip::make_address;

node_info node(std::uint64_t n, const char* address) {
    return node_info{id{n, 0, 0, 0}, boost::asio::ip::tcp::endpoint(make_address(address), 2836)};
}

// A ring where identifier x is owned by the first node at or above it.
owner_lookup ring_of(std::vector<node_info> nodes) {
    // The nodes are captured by copy, so the lookup may outlive the list it was built from. They
    // have to be given in ascending order, because the first match wins.
    return [nodes](const id& x, node_info& owner) {
        for (const auto& n : nodes) {
            if (x <= n.id) {
                owner = n;
                return true;
            }
        }
        // An identifier above the last node wraps round to the first one.
        owner = nodes.front();
        return true;
    };
}

TEST(replica_choice, weights) {
    struct weight_case {
        const char* connected;
        const char* candidate;
        std::uint32_t weight;
    };
    for (const auto& c : {weight_case{"10.0.0.5", "10.0.0.5", 625}, weight_case{"10.0.0.5", "10.0.0.7", 64},
                          weight_case{"10.0.0.5", "10.1.2.3", 8}, weight_case{"10.0.0.5", "10.0.9.9", 27},
                          weight_case{"10.0.0.5", "11.0.0.5", 1}, weight_case{"::1", "10.0.0.5", 0}}) {
        EXPECT_EQ(replica_weight(make_address(c.connected), make_address(c.candidate)), c.weight) << c.candidate;
    }
}

TEST(replica_choice, draws_walk_the_weights) {
    const auto lookup = ring_of({node(10, "10.0.0.5"), node(20, "10.0.0.7"), node(30, "10.1.2.3")});
    const auto connected = make_address("10.0.0.5");
    // Both ends of each share of the draw. The weights are 625, 64 and 8, so 0 to 624 picks node
    // 10, 625 to 688 node 20 and 689 to 696 node 30.
    const std::map<std::uint32_t, std::uint64_t> picks = {{0, 10}, {624, 10}, {625, 20}, {688, 20}, {689, 30},
                                                          {696, 30}};
    for (const auto& [draw, expected] : picks) {
        std::uint32_t bound = 0;
        node_info out;
        ASSERT_TRUE(choose_replica(id{5, 0, 0, 0}, 3, connected, lookup,
                                   [&](std::uint32_t b) {
                                       bound = b;
                                       return draw;
                                   },
                                   out));
        EXPECT_EQ(bound, 697u);
        EXPECT_EQ(out.id, (id{expected, 0, 0, 0})) << draw;
    }
}

TEST(replica_choice, owner_without_drawing) {
    const auto lookup = ring_of({node(10, "10.0.0.5"), node(20, "10.0.0.7")});
    const auto connected = make_address("10.0.0.5");
    int draws = 0;
    const random_draw count = [&draws](std::uint32_t) {
        ++draws;
        return 0u;
    };
    node_info out;
    // Identifier 15 lies above node 10, so node 20 owns it; with a factor of 1 no further lookup
    // is made.
    ASSERT_TRUE(choose_replica(id{15, 0, 0, 0}, 1, connected, lookup, count, out));
    EXPECT_EQ(out.id, (id{20, 0, 0, 0}));
    EXPECT_EQ(draws, 0);

    // Only the owner known: no draw either.
    const owner_lookup owner_only = [](const id& x, node_info& owner) {
        if (x != id{15, 0, 0, 0}) return false;
        owner = node(20, "10.0.0.7");
        return true;
    };
    // The second lookup asks for 21, one past the owner, and is refused, which leaves a single
    // candidate despite the factor of 7.
    ASSERT_TRUE(choose_replica(id{15, 0, 0, 0}, 7, connected, owner_only, count, out));
    EXPECT_EQ(draws, 0);

    // IPv6 everywhere: weights 0, the owner, one draw.
    const auto v6 = ring_of({node(10, "::1"), node(20, "::2")});
    ASSERT_TRUE(choose_replica(id{15, 0, 0, 0}, 9, make_address("::1"), v6, count, out));
    EXPECT_EQ(out.id, (id{20, 0, 0, 0}));
    EXPECT_EQ(draws, 1);

    const owner_lookup nobody = [](const id&, node_info&) { return false; };
    EXPECT_FALSE(choose_replica(id{15, 0, 0, 0}, 3, connected, nobody, count, out));
}

TEST(replica_choice, the_last_node_is_followed_by_the_first) {
    // Every identifier is a node of its own here; five candidates at most,
    // however large the factor.
    const id last = id{} - id{1, 0, 0, 0};
    std::vector<id> asked;
    const owner_lookup lookup = [&asked](const id& x, node_info& owner) {
        asked.push_back(x);
        owner = node(0, "10.0.0.5");
        owner.id = x;
        return true;
    };
    node_info out;
    ASSERT_TRUE(choose_replica(last, 9, make_address("10.0.0.5"), lookup, [](std::uint32_t) { return 0u; }, out));
    // Five lookups for a factor of 9, passing from the highest identifier to zero and on.
    const std::vector<id> expected = {last, id{}, id{1, 0, 0, 0}, id{2, 0, 0, 0}, id{3, 0, 0, 0}};
    EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace kel::api
