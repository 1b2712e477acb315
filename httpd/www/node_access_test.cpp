#include "httpd/www/node_access.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kel::www {
namespace {

endpoint node(unsigned short port) { return endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// A ring of nodes 1 to `size` in order, `frozen` among them not answering.
std::map<endpoint, ring_neighbours> ring_of(unsigned short size, unsigned short frozen = 0) {
    std::map<endpoint, ring_neighbours> ring;
    for (unsigned short n = 1; n <= size; ++n) {
        if (n == frozen) continue;
        ring[node(n)] = ring_neighbours{node(n == 1 ? size : n - 1), node(n == size ? 1 : n + 1)};
    }
    return ring;
}

// Every walk from node 1 ends: met, closed without the node, or ended on
// nodes that do not answer; a node that does not answer costs one read and
// never hides a node named on its far side.
TEST(node_access, ring_walk_tells_member_stranger_or_unknown) {
    std::map<endpoint, ring_neighbours> endless;  // every node names new ones
    const struct {
        const char* name;
        std::map<endpoint, ring_neighbours> ring;
        unsigned short asked;
        ring_membership expected;
        std::size_t reads;
    } cases[] = {
        {"the bridge's node", ring_of(3), 1, ring_membership::member, 0},
        {"its predecessor", ring_of(3), 3, ring_membership::member, 1},
        {"on the far side", ring_of(6), 4, ring_membership::member, 4},
        {"off the ring", ring_of(3), 4, ring_membership::stranger, 3},
        {"off a ring of five", ring_of(5), 9, ring_membership::stranger, 5},
        {"alone", ring_of(1), 4, ring_membership::stranger, 1},
        {"the bridge's node down", {}, 4, ring_membership::unknown, 1},
        {"behind a frozen successor", ring_of(5, 2), 4, ring_membership::member, 3},
        {"the frozen node itself", ring_of(5, 2), 2, ring_membership::member, 1},
        {"off a ring with a frozen node", ring_of(4, 2), 9, ring_membership::unknown, 5},
        {"endless", endless, 40000, ring_membership::unknown, max_ring_walk},
    };
    for (const auto& c : cases) {
        std::size_t reads = 0;
        const bool is_endless = c.name == std::string("endless");
        const neighbour_lookup lookup = [&](const endpoint& n) -> std::optional<ring_neighbours> {
            ++reads;
            if (is_endless) {
                return ring_neighbours{node(static_cast<unsigned short>(n.port() - 1)),
                                       node(static_cast<unsigned short>(n.port() + 1))};
            }
            const auto found = c.ring.find(n);
            if (found == c.ring.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(ring_membership_of(node(1), node(c.asked), lookup), c.expected) << c.name;
        EXPECT_EQ(reads, c.reads) << c.name;
    }
}

}  // namespace
}  // namespace kel::www
