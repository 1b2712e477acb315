#include "network/handle/arc_cache.hpp"

#include <gtest/gtest.h>

namespace kel::network {
namespace {

node_info node(std::uint64_t n) {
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
    EXPECT_EQ(cache.erase_node(id{20, 0, 0, 0}).self.id, id{});
    node_info owner;
    EXPECT_FALSE(cache.find_owner(id{15, 0, 0, 0}, owner));  // 30's arc does not own it
}

}  // namespace
}  // namespace kel::network
