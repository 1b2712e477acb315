/*
 * Checks when an endpoint counts as specified, how nodes and arcs print, and which identifiers an
 * arc assigns to its node or successor. The cases build nodes from a small number and a shared
 * loopback endpoint, so an arc's identifiers alone decide the outcome unless a case passes another
 * endpoint.
 */
#include "core/node_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/format.hpp>

#include <sstream>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

const tcp::endpoint local_2836(make_address("127.0.0.1"), 2836);

// The number fills the first of the identifier's four words, which prints last: 0x1a gives
// 0-0-0-1a.
node_info node(std::uint64_t low_word, const tcp::endpoint& endpoint = local_2836) {
    return node_info{id{low_word, 0, 0, 0}, endpoint};
}

template <class T>
std::string text_of(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

TEST(node_info, unspecified_endpoint_stands_for_no_node) {
    EXPECT_FALSE(node_info{}.has_endpoint());
    EXPECT_TRUE(node(1).has_endpoint());
    // A non-zero port is enough to differ from the default endpoint, even with the address
    // 0.0.0.0.
    EXPECT_TRUE(node(1, tcp::endpoint(make_address("0.0.0.0"), 1)).has_endpoint());
    // The IPv6 address :: with port 0 is not equal to the IPv4 default, so it counts as specified.
    EXPECT_TRUE(node(1, tcp::endpoint(make_address("::"), 0)).has_endpoint());
}

TEST(node_info, text_forms) {
    EXPECT_EQ(text_of(node(0x1a)), "0-0-0-1a - 127.0.0.1:2836");
    EXPECT_EQ(text_of(node(1, tcp::endpoint(make_address("::1"), 80))), "0-0-0-1 - ::1:80");
    // An identifier formatted first leaves the stream in hexadecimal mode.
    EXPECT_EQ((boost::format("%x %s") % id{255, 0, 0, 0} % node(2)).str(), "0-0-0-ff 0-0-0-2 - 127.0.0.1:2836");

    arc alone{node(5), node(5), node(5)};
    EXPECT_EQ(text_of(alone), "(0-0-0-5 - 127.0.0.1:2836,0-0-0-5 - 127.0.0.1:2836,0-0-0-5 - 127.0.0.1:2836)");
}

TEST(arc, validity) {
    struct validity_case {
        const char* name;
        arc value;
        bool valid;
    };
    const validity_case cases[] = {
        {"alone", {node(5), node(5), node(5)}, true},
        {"three nodes", {node(1), node(5), node(9)}, true},
        {"two nodes", {node(9), node(5), node(9)}, true},
        {"predecessor is self", {node(5), node(5), node(9)}, false},
        {"successor is self", {node(1), node(5), node(5)}, false},
        {"no predecessor endpoint", {node(1, {}), node(5), node(9)}, false},
        {"no self endpoint", {node(1), node(5, {}), node(9)}, false},
        {"default", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.is_valid(), c.valid) << c.name;
    }
}

TEST(arc, responsibility) {
    // With nodes 10, 20 and 30, the node owns 11 to 20 and its successor 21 to 30: each range
    // leaves out its lower bound and includes its upper one.
    const arc ring{node(10), node(20), node(30)};
    EXPECT_TRUE(ring.is_responsible_for(id{20, 0, 0, 0}));
    EXPECT_TRUE(ring.is_responsible_for(id{11, 0, 0, 0}));
    EXPECT_FALSE(ring.is_responsible_for(id{10, 0, 0, 0}));
    EXPECT_TRUE(ring.successor_is_responsible_for(id{30, 0, 0, 0}));
    EXPECT_FALSE(ring.successor_is_responsible_for(id{20, 0, 0, 0}));
    EXPECT_TRUE(ring.in_open_after_self(id{25, 0, 0, 0}, id{30, 0, 0, 0}));
    // The open interval leaves out both ends, so 30 fails here although the successor owns it.
    EXPECT_FALSE(ring.in_open_after_self(id{30, 0, 0, 0}, id{30, 0, 0, 0}));
    EXPECT_TRUE(ring.in_open_before_self(id{15, 0, 0, 0}, id{10, 0, 0, 0}));
    EXPECT_FALSE(ring.in_open_before_self(id{20, 0, 0, 0}, id{10, 0, 0, 0}));

    // Predecessor equals self while the successor differs, so the arc is invalid and owns nothing,
    // not even its own identifier 20.
    const arc invalid{node(20), node(20), node(30)};
    EXPECT_FALSE(invalid.is_responsible_for(id{20, 0, 0, 0}));
    // 25 lies between 20 and 30, so the missing endpoint alone causes the refusal.
    const arc no_successor{node(10), node(20), node(30, {})};
    EXPECT_FALSE(no_successor.successor_is_responsible_for(id{25, 0, 0, 0}));
}

TEST(arc, reset_to_self_leaves_the_node_alone_and_responsible_for_everything) {
    // The successor starts with a different address and port, so the text comparison also shows
    // that the endpoint is copied, not just the identifier.
    arc value{node(10), node(20), node(30, tcp::endpoint(make_address("10.0.0.3"), 7))};
    value.reset_to_self();
    EXPECT_EQ(text_of(value.predecessor), text_of(value.self));
    EXPECT_EQ(text_of(value.successor), text_of(value.self));
    EXPECT_TRUE(value.is_valid());
    for (std::uint64_t x : {0u, 10u, 20u, 21u}) {
        EXPECT_TRUE(value.is_responsible_for(id{x, 0, 0, 0})) << x;
    }
    // Sets the word that prints first to its maximum, to reach far from self on the ring.
    EXPECT_TRUE(value.is_responsible_for(id{0, 0, 0, ~std::uint64_t{0}}));
}

}  // namespace
}  // namespace kel::chord
