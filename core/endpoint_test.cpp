/*
 * Checks the reading and printing of endpoints: literals, round trips, malformed text and host
 * names. Only the last test needs the system's resolver.
 */
#include "core/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace kel::network {
namespace {

namespace ip = boost::asio::ip;

TEST(endpoint, parses_address_literals) {
    // `printed` differs from `text` where reading drops something: port 002836 becomes 2836, and
    // the trailing word is gone. The scoped address needs an interface named lo on the machine to
    // print the same way.
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"127.0.0.1:2836", "127.0.0.1:2836"},
        {"127.0.0.1:002836", "127.0.0.1:2836"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"[::1]:2836", "[::1]:2836"},
        {"[::]:80", "[::]:80"},
        {"[fe80::1%lo]:80", "[fe80::1%lo]:80"},
        // Nothing after the port is examined.
        {"127.0.0.1:2836 trailing", "127.0.0.1:2836"},
    };
    for (const auto& c : cases) {
        ip::tcp::endpoint endpoint;
        ASSERT_FALSE(parse_endpoint(c.text, endpoint)) << c.text;
        EXPECT_EQ(endpoint_to_string(endpoint), c.printed) << c.text;
    }
}

TEST(endpoint, printed_endpoints_read_back) {
    for (const ip::tcp::endpoint& endpoint :
         {ip::tcp::endpoint(ip::make_address("192.168.1.20"), 1),
          ip::tcp::endpoint(ip::make_address("2001:db8::42"), 2836),
          ip::tcp::endpoint(ip::make_address("::ffff:10.0.0.1"), 443)}) {
        ip::tcp::endpoint back;
        ASSERT_FALSE(parse_endpoint(endpoint_to_string(endpoint), back)) << endpoint_to_string(endpoint);
        EXPECT_EQ(back, endpoint);
    }
}

TEST(endpoint, refuses_malformed_text) {
    for (const char* text : {"", ":2836", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                             "127.0.0.1:99999999999999999999", "127.0.0.1:-1", "::1:2836",
                             "[::1]", "[::1]2836", "[]:80", "[::1", "h\xc3\xa9te:80"}) {
        // Starts from a real address, so the comparison below shows that a refusal clears the
        // endpoint.
        ip::tcp::endpoint endpoint(ip::make_address("10.0.0.1"), 1);
        EXPECT_EQ(parse_endpoint(text, endpoint), boost::system::errc::invalid_argument) << text;
        EXPECT_EQ(endpoint, ip::tcp::endpoint()) << text;
    }
}

TEST(endpoint, resolves_host_names) {
    ip::tcp::endpoint endpoint;
    ASSERT_FALSE(parse_endpoint("localhost:0", endpoint));
    // localhost may resolve to an IPv4 or an IPv6 address, so the test asks only for loopback.
    EXPECT_TRUE(endpoint.address().is_loopback());
    EXPECT_EQ(endpoint.port(), 0);

    // The reserved .invalid domain never resolves.
    EXPECT_TRUE(parse_endpoint("no-such-host.invalid:2836", endpoint));
    EXPECT_EQ(endpoint, ip::tcp::endpoint());

    // parse_endpoint refuses an empty host while splitting, so this check is reached only by a
    // direct call.
    EXPECT_EQ(resolve_endpoint("", 2836, endpoint), boost::system::errc::invalid_argument);
}

}  // namespace
}  // namespace kel::network
