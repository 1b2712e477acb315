/*
 * Checks which requests a node serves and what it logs when it refuses one. Both tests build arcs
 * and requests from small numbers through the two helpers, so that each identifier differs in a
 * single word.
 */
#include "kernel/request_range.hpp"

#include "core/log_capture.hpp"

#include <gtest/gtest.h>

namespace kel::kernel {
namespace {

node_info node(std::uint64_t w0) {
    node_info n;
    n.id.w0 = w0;
    n.endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836);
    return n;
}

chord::chord_carrier_request request(std::uint64_t target, std::uint64_t flags) {
    return chord::chord_carrier_request(node_info{}, id{target, 0, 0, 0}, flags, network::node_request_get{}, 1, 0, 77);
}

TEST(check_request_range, serves_the_operating_interval_and_flagged_requests) {
    // Predecessor and node are the same here, so the interval ]10;10] goes round the whole ring
    // and takes in 999.
    const chord::arc alone{node(10), node(10), node(10)};
    // The predecessor comes first and the node second, giving ]10;20]: 10 is refused, 20 served.
    const chord::arc pair{node(10), node(20), node(10)};
    const chord::arc invalid{};
    struct row {
        const char* what;
        chord::arc arc;
        std::uint64_t target;
        std::uint64_t flags;
        bool served;
    };
    const row rows[] = {
        {"alone serves everything", alone, 999, 0, true},
        {"the predecessor's identifier", pair, 10, 0, false},
        {"the node's own identifier", pair, 20, 0, true},
        {"between", pair, 15, 0, true},
        {"outside", pair, 25, 0, false},
        {"outside with flag 0x2", pair, 25, 0x2, true},
        {"invalid arc", invalid, 0, 0, false},
        {"invalid arc with flag 0x2", invalid, 0, 0x2, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(check_request_range(request(r.target, r.flags), r.arc), r.served);
    }
}

TEST(check_request_range, logs_a_refusal) {
    testing::log_capture log;
    const chord::arc pair{node(10), node(20), node(10)};
    EXPECT_FALSE(check_request_range(request(0x25, 0), pair));
    // Identifiers print in hexadecimal, so nodes 10 and 20 appear as a and 14, while the second
    // value, 77, stays decimal.
    EXPECT_TRUE(log.contains(log::log_level::error,
                             "inappropriate request id (0-0-0-25 - 77) for this node (operating interval: ]0-0-0-a;0-0-0-14])"));
}

}  // namespace
}  // namespace kel::kernel
