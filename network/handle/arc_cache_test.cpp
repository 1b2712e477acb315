/*
 * Exercises the cache on small hand-made rings whose nodes are plain numbers. One test looks up
 * owners around a ring of three and then removes a node; the other runs a table of rings through
 * the closed-ring check, breaking the links between neighbours in different places.
 */
#include "network/handle/arc_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace kel::network {
namespace {

node_info node(std::uint64_t n) {
    // The number fills the identifier's first component and also the port, so it has to fit in 16
    // bits for endpoints to stay distinct.
    return node_info{id{n, 0, 0, 0}, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                                     static_cast<unsigned short>(n))};
}

chord::arc arc_of(std::uint64_t predecessor, std::uint64_t self, std::uint64_t successor) {
    return chord::arc{node(predecessor), node(self), node(successor)};
}

TEST(arc_cache, owners_on_a_ring_of_three) {
    arc_cache cache;
    EXPECT_TRUE(cache.update(arc_of(30, 10, 20)));
    EXPECT_TRUE(cache.update(arc_of(10, 20, 30)));
    EXPECT_TRUE(cache.update(arc_of(20, 30, 10)));
    EXPECT_FALSE(cache.update(chord::arc{}));
    EXPECT_EQ(cache.size(), 3u);

    struct owner_case {
        std::uint64_t x;
        std::uint64_t owner;
    };
    // An arc includes its own node and excludes its predecessor: 10 belongs to 10, but 11 already
    // to 20. Both 5 and 31 belong to 10, whose arc runs from 30 across zero; 31 gets there because
    // the search passes the last arc and returns to the first.
    for (const auto& c : {owner_case{5, 10}, owner_case{10, 10}, owner_case{11, 20}, owner_case{30, 30},
                          owner_case{31, 10}}) {
        node_info owner;
        ASSERT_TRUE(cache.find_owner(id{c.x, 0, 0, 0}, owner)) << c.x;
        EXPECT_EQ(owner.id, (id{c.owner, 0, 0, 0})) << c.x;
    }
    node_info first;
    ASSERT_TRUE(cache.first_node(first));
    EXPECT_EQ(first.id, (id{10, 0, 0, 0}));

    EXPECT_EQ(cache.erase_node(id{20, 0, 0, 0}).self.id, (id{20, 0, 0, 0}));
    // The second removal finds nothing and answers a default arc, whose identifier equals id{}.
    EXPECT_EQ(cache.erase_node(id{20, 0, 0, 0}).self.id, id{});
    node_info owner;
    EXPECT_FALSE(cache.find_owner(id{15, 0, 0, 0}, owner));  // 30's arc does not own it
}

TEST(arc_cache, a_closed_ring_needs_every_neighbour_to_agree) {
    struct ring_case {
        const char* name;
        std::vector<chord::arc> arcs;
        bool closed;
    };
    // In the last case 30 names 20 as its predecessor, but the arc before it is 10's, so the
    // missing node shows although both arcs are correct.
    const std::vector<ring_case> cases = {
        {"empty", {}, false},
        {"one node", {arc_of(10, 10, 10)}, true},
        {"three nodes", {arc_of(30, 10, 20), arc_of(10, 20, 30), arc_of(20, 30, 10)}, true},
        {"a predecessor that differs", {arc_of(30, 10, 20), arc_of(15, 20, 30), arc_of(20, 30, 10)}, false},
        {"a successor that differs", {arc_of(30, 10, 20), arc_of(10, 20, 25), arc_of(20, 30, 10)}, false},
        {"the wrap differs", {arc_of(30, 10, 20), arc_of(10, 20, 30), arc_of(20, 30, 5)}, false},
        {"a node missing", {arc_of(30, 10, 20), arc_of(20, 30, 10)}, false},
    };
    for (const auto& c : cases) {
        arc_cache cache;
        for (const auto& arc : c.arcs) cache.update(arc);
        EXPECT_EQ(cache.forms_closed_ring(), c.closed) << c.name;
    }
}

}  // namespace
}  // namespace kel::network
