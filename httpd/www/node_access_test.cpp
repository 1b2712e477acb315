#include "httpd/www/node_access.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kel::www {
namespace {

endpoint node(unsigned short port) { return endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Successors as a table; counts the nodes asked.
struct scripted_ring {
    std::map<endpoint, endpoint> successors;
    int asked = 0;

    successor_lookup lookup() {
        return [this](const endpoint& n) -> std::optional<endpoint> {
            ++asked;
            const auto found = successors.find(n);
            if (found == successors.end()) return std::nullopt;
            return found->second;
        };
    }
};

// The walk ends where it started, at a node that cannot be asked, or after
// max_ring_walk steps in a cycle that does not pass the bridge's node.
TEST(node_access, ring_walk_stops_back_at_the_start) {
    const struct {
        const char* name;
        std::map<endpoint, endpoint> successors;
        unsigned short asked;
        bool met;
        int nodes_asked;
    } cases[] = {
        {"on the ring", {{node(1), node(2)}, {node(2), node(3)}, {node(3), node(1)}}, 3, true, 2},
        {"off the ring", {{node(1), node(2)}, {node(2), node(3)}, {node(3), node(1)}}, 4, false, 3},
        {"alone", {{node(1), node(1)}}, 4, false, 1},
        {"successor unknown", {{node(1), node(2)}}, 4, false, 2},
        {"cycle beside the start", {{node(1), node(2)}, {node(2), node(3)}, {node(3), node(2)}}, 4, false,
         static_cast<int>(max_ring_walk)},
    };
    for (const auto& c : cases) {
        scripted_ring ring{c.successors};
        EXPECT_EQ(met_on_ring(node(1), node(c.asked), ring.lookup()), c.met) << c.name;
        EXPECT_EQ(ring.asked, c.nodes_asked) << c.name;
    }
}

}  // namespace
}  // namespace kel::www
