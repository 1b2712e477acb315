/*
 * Checks the record functions from both ends: time texts are compared as ticks, a rendered
 * document is searched as raw text and then parsed back, and snapshots are summed through
 * aggregate(). The last case executes a resolve request and inspects the finished answer. The
 * cases share no state, so their order does not matter.
 */
#include "httpd/www/status_records.hpp"

#include "config/json/parser.hpp"

#include "httpd/www/answer.hpp"
#include "httpd/www/entry_lookup.hpp"
#include "httpd/www/testing/ticks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kel::www {
namespace {

using testing::ticks_per_second;

// Zero stands both for the epoch and for a text that does not match, so the return value alone
// cannot tell the two apart.
TEST(status_records, timestamps_read_back_as_utc) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2015-02-06T17:31:44Z", 1'423'243'904},
        {"2015-02-06T17:31:44", 1'423'243'904},
        {"1970-01-01T00:00:00Z", 0},
        {"2020-02-29T23:59:59Z", 1'583'020'799},
        {"", 0},
        {"Z2015-02-06T17:31:44", 0},
        {"2015-02-06 17:31:44", 0},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_timestamp(text), seconds * ticks_per_second) << text;
}

TEST(status_records, documents_in_key_order_with_counters_bit_for_bit) {
    node_status node;
    // 2^63 has just the top bit set, so the signed form printed below is -9223372036854775808.
    node.overall.count = std::uint64_t{1} << 63;
    node.timestamp = "2015-02-06T17:31:44Z";
    // Texts a node reports are escaped, also for a script (JSONP).
    node.operating_system = "a\"</script>\n\x01\xe2\x80\xa8";
    const std::string text = render(to_json(node));
    EXPECT_EQ(text.find_first_of("<>\x01"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos) << text;
    EXPECT_LT(text.find("\"cpu_times\""), text.find("\"timestamp\""));
    EXPECT_LT(text.find("\"compare_and_swap\""), text.find("\"update\""));
    json::value parsed;
    ASSERT_FALSE(json::parse(text, parsed)) << text;
    const json::value* network = json::find_member(parsed.get<json::structure>(), "network");
    ASSERT_NE(network, nullptr);
    const json::value* partitions = json::find_member(network->get<json::structure>(), "partitions");
    ASSERT_NE(partitions, nullptr);
    const json::value* sessions = json::find_member(partitions->get<json::structure>(), "available_sessions");
    ASSERT_NE(sessions, nullptr);
    EXPECT_TRUE(sessions->get<json::collection>().empty());
    // Parsing undoes the escapes, so the bytes come back unchanged.
    EXPECT_EQ(json::find_member(parsed.get<json::structure>(), "operating_system")->get<std::string>(),
              node.operating_system);
    EXPECT_NE(text.find("-9223372036854775808"), std::string::npos) << text;

    // The sum of no nodes still has a timestamp member, but none of the members that describe a
    // single node.
    const std::string empty = render(to_json(aggregate({})));
    EXPECT_NE(empty.find("\"timestamp\": \"\""), std::string::npos) << empty;
    EXPECT_EQ(empty.find("node_id"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("network"), std::string::npos) << empty;
}

TEST(status_records, aggregate_takes_the_first_timestamp_it_meets) {
    node_status untimed, first, second;
    first.timestamp = "2015-02-06T10:00:00Z";
    second.timestamp = "2015-02-06T10:05:00Z";
    first.entries.resident.count = 2;
    second.entries.resident.count = 3;
    // The untimed node goes first to show that an empty timestamp is passed over, and the third
    // must not replace the one found.
    const aggregate_status sum = aggregate({untimed, first, second});
    EXPECT_EQ(sum.timestamp, "2015-02-06T10:00:00Z");
    EXPECT_EQ(sum.entries.resident.count, 5u);
}

TEST(name_resolution, loopback_has_a_name) {
    answer a;
    execute(resolve{boost::asio::ip::make_address("127.0.0.1"), "cb"}, a);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/javascript");
    // rfind() from position 0 matches at the very start or not at all.
    EXPECT_EQ(a.content.rfind("cb(", 0), 0u) << a.content;
    EXPECT_NE(a.content.find("\"hostname\""), std::string::npos) << a.content;
}

}  // namespace
}  // namespace kel::www
