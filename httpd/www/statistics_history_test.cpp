/*
 * Checks the history of one node and the summing of several nodes' histories, from string handling
 * up to whole answers. The cutting, thinning and prefix tests work on made-up aliases and need no
 * node. The period test stores one snapshot in an in-memory node through the client library, then
 * sends requests through dispatch and parses the JSON that comes back. The cluster tests pass
 * hand-made snapshots through bucket_snapshots and sum_buckets, with counts chosen so that a sum
 * shows which snapshots went into it.
 */
#include "httpd/www/statistics_history.hpp"

#include "config/json/parser.hpp"
#include "core/text_format.hpp"
#include "httpd/www/cluster_views.hpp"
#include "httpd/www/dispatch.hpp"
#include "httpd/www/status_records.hpp"
#include "httpd/www/testing/ticks.hpp"
#include "network/handle/api_handle.hpp"
#include "network/handle/testing/memory_node.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kel::www {
namespace {

using testing::ticks_per_second;
constexpr char node_id[] = "1a-2b-3c-4d";

// Goes through text::format_utc_time, not utc_text, so the aliases and bounds of the thinning test
// do not depend on the conversion in statistics_history.cpp.
std::string time_text(std::int64_t seconds) { return text::format_utc_time(seconds * ticks_per_second); }

// One alias per minute from `first` on, under the node's prefix.
std::vector<std::string> aliases_from(std::int64_t first, std::size_t count) {
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < count; ++i) {
        aliases.push_back(std::string("kel.statistics.") + node_id + "." + time_text(first + 60 * std::int64_t(i)));
    }
    return aliases;
}

TEST(statistics_history, cut_to_the_period_and_thinned_to_300) {
    const std::int64_t first = 1'400'000'000;
    struct case_t {
        std::size_t stored;
        std::int64_t start;  // seconds
        std::int64_t end;
        std::size_t kept;
        std::size_t step;
        std::size_t first_kept;  // index into the stored aliases
    };
    // Up to 300 aliases step stays 1; 301 / 300 + 1 = 2 keeps indexes 0, 2, ... 300, which are
    // 151. In the fifth case the start lies one second after minute 10, so minutes 11 to 20
    // remain: ten aliases from index 11. The sixth has start equal to end and keeps the one alias
    // there, as both bounds are inclusive. The last two periods lie after and before the stored
    // aliases and keep none.
    const case_t cases[] = {
        {300, first, first + 60 * 299, 300, 1, 0},
        {301, first, first + 60 * 300, 151, 2, 0},
        {900, first, first + 60 * 899, 225, 4, 0},
        {1000, first, first + 60 * 999, 250, 4, 0},
        // The cut happens before the thinning, which starts at the period.
        {900, first + 60 * 10 + 1, first + 60 * 20, 10, 1, 11},
        {10, first + 60 * 3, first + 60 * 3, 1, 1, 3},
        {10, first + 60 * 10, first + 60 * 20, 0, 1, 0},
        {10, first - 600, first - 60, 0, 1, 0},
    };
    for (const case_t& c : cases) {
        const std::vector<std::string> stored = aliases_from(first, c.stored);
        std::vector<std::string> with_stranger = stored;
        // Sixteen characters are too few for a time text, so the search for the start must pass
        // over this alias. The results are compared with `stored`, which lacks it; keeping it
        // would shift the positions and fail the test.
        with_stranger.insert(with_stranger.begin(), "kel.statistics.x");
        const std::vector<std::string> kept = cut_and_thin(with_stranger, time_text(c.start), time_text(c.end));
        ASSERT_EQ(kept.size(), c.kept) << c.stored << " " << c.start;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i], stored[c.first_kept + i * c.step]) << c.stored << " at " << i;
        }
    }
}

TEST(statistics_history, prefix_is_the_shared_part_from_the_first_character) {
    const std::string base = std::string("kel.statistics.") + node_id + ".";
    struct case_t {
        const char* start;
        const char* end;
        const char* shared;
    };
    // 2019 and 2020 differ in their third character, which leaves "20". 1999 and 2000 differ in
    // the first, so nothing is shared and the prefix ends at the dot after the node id, matching
    // the node's snapshots of any date. Equal ends share the full text.
    const case_t cases[] = {
        {"2015-02-06T10:00:00Z", "2015-02-06T11:00:00Z", "2015-02-06T1"},
        {"2015-02-06T10:00:00Z", "2015-02-06T10:00:00Z", "2015-02-06T10:00:00Z"},
        // Across a decade only "201" is shared, across a century "2".
        {"2019-12-31T23:00:00Z", "2020-01-01T01:00:00Z", "20"},
        {"2009-12-31T23:00:00Z", "2010-01-01T01:00:00Z", "20"},
        {"1999-12-31T23:00:00Z", "2000-01-01T01:00:00Z", ""},
    };
    for (const case_t& c : cases) EXPECT_EQ(statistics_prefix(node_id, c.start, c.end), base + c.shared) << c.start;

    // Every alias of a period across a decade lies under its prefix.
    const std::string prefix = statistics_prefix(node_id, "2019-12-31T23:00:00Z", "2020-01-01T01:00:00Z");
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(std::string(base + "2020-01-01T00:05:00Z").rfind(prefix, 0), 0u);
}

// The client library's service ends with each test, as in a program.
class node_history : public ::testing::Test {
protected:
    // Runs after the test body has returned, when the handle and the node declared in it are
    // already destroyed, so the library is not shut down under an open handle.
    void TearDown() override { kel_uninitialize_api(); }
};

time_point at_second(std::int64_t seconds) { return time_point(std::chrono::seconds(seconds)); }

// A node holding one snapshot (2015-02-06 10:00 UTC), asked for periods
// whose ends are far from it: each date the URL grammar can give is either
// written out in the document, with the snapshot found, or refused.
TEST_F(node_history, every_period_is_rendered_or_refused) {
    testing::memory_node node;
    const endpoint daemon(boost::asio::ip::make_address("127.0.0.1"), node.port());
    node_status snapshot;
    snapshot.timestamp = "2015-02-06T10:00:00Z";
    buffer<scalable_allocator> encoded;
    // The returned error code is false on success.
    ASSERT_FALSE(serialization::marshal_node_status(snapshot, encoded));
    api_handle handle(std::chrono::seconds(5));
    ASSERT_EQ(handle.connect("127.0.0.1", node.port()), 0);
    // The alias is spelled out here instead of being built by statistics_prefix, so the test also
    // fixes the naming scheme that the search relies on. The node's own id is used because the
    // history asks the node for it.
    const std::string alias = "kel.statistics." + node.node_id().to_string() + "." + snapshot.timestamp;
    ASSERT_EQ(handle.put(alias.c_str(), encoded.data(), encoded.size(), 0, true), 0);

    const std::int64_t day = 1'423'180'800;  // 2015-02-06 00:00 UTC
    // Only in the first case do both ends share a date; the other accepted periods have ends with
    // different first digits, so the prefix shrinks to the node id and the cut alone must find the
    // snapshot. 253'402'300'740 is the last full minute of year 9999, and 60 seconds more reach
    // year 10000. The last start lies before year 0.
    const struct {
        std::int64_t start;
        std::int64_t end;
        int status;
        const char* start_date;
        const char* end_date;
    } cases[] = {
        {day, day + 86'399, 200, "2015-02-06T00:00:00Z", "2015-02-06T23:59:59Z"},
        {day, 32'535'216'000, 200, "2015-02-06T00:00:00Z", "3001-01-01T00:00:00Z"},
        {day, 253'402'300'740, 200, "2015-02-06T00:00:00Z", "9999-12-31T23:59:00Z"},
        {-2'208'988'800, day + 86'399, 200, "1900-01-01T00:00:00Z", "2015-02-06T23:59:59Z"},
        // Month 13 of 9999 is January of 10000: no four-digit year.
        {day, 253'402'300'800, 400, "", ""},
        {-62'198'755'200, day, 400, "", ""},  // 31 December of the year -1
    };
    for (const auto& c : cases) {
        // The same period is asked once for the node and once for the cluster, as both write the
        // dates into their documents and both must refuse the same ones.
        const request asked[] = {past_statuses{daemon, at_second(c.start), at_second(c.end), ""},
                                 cluster_past_statuses{daemon, at_second(c.start), at_second(c.end), ""}};
        for (const request& r : asked) {
            const answer a = dispatch(r, daemon, "html");
            ASSERT_EQ(a.status, c.status) << c.end_date << " " << r.which();
            // A refused request is checked by its status alone.
            if (c.status != 200) continue;
            json::value document;
            ASSERT_FALSE(json::parse(a.content, document)) << a.content;
            const json::structure& fields = document.get<json::structure>();
            // One stored snapshot gives one result in the node's history and one point in the
            // cluster's.
            EXPECT_EQ(json::find_member(fields, "count")->get<std::int64_t>(), 1) << a.content;
            EXPECT_EQ(json::find_member(fields, "start_date")->get<std::string>(), c.start_date);
            EXPECT_EQ(json::find_member(fields, "end_date")->get<std::string>(), c.end_date);
        }
    }
}

// The count marks the snapshot in a sum. 40000 fits into 16 bits, but two of them do not, so the
// sum of two snapshots shows the wrap.
node_status snapshot_at(const std::string& timestamp, std::uint64_t count) {
    node_status s;
    s.timestamp = timestamp;
    s.overall.count = count;
    s.hardware_concurrency = 40000;
    return s;
}

// Node A has buckets at 10:00, 10:05, 10:10 and B at 10:05 and 10:15: A is
// the reference, B's 10:15 is not shown; of two snapshots in one bucket the
// earlier counts.
TEST(cluster_history, buckets_of_the_reference_node_summed) {
    // 10:01 and 10:03 fall into the same five-minute bucket, so the 100 must not appear in a sum.
    // 10:14:59 is the last second of the 10:10 bucket.
    const bucket_map a = bucket_snapshots({snapshot_at("2015-02-06T10:01:00Z", 1), snapshot_at("2015-02-06T10:03:00Z", 100),
                                           snapshot_at("2015-02-06T10:05:00Z", 2), snapshot_at("2015-02-06T10:14:59Z", 3)},
                                          status_history_window);
    const bucket_map b = bucket_snapshots({snapshot_at("2015-02-06T10:09:00Z", 20), snapshot_at("2015-02-06T10:15:00Z", 30)},
                                          status_history_window);
    ASSERT_EQ(a.size(), 3u);
    // Bucket keys are multiples of 300, not the times of the first snapshots.
    EXPECT_EQ(a.begin()->first % 300, 0u);
    // The reference is passed second on purpose: it is chosen by its three buckets against two,
    // not by its position.
    const std::vector<aggregate_status> points = sum_buckets({b, a});
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].overall.count, 1u);
    EXPECT_EQ(points[0].timestamp, "2015-02-06T10:01:00Z");
    // A's 2 at 10:05 plus B's 20 at 10:09. The timestamp below is that of the reference node, not
    // the bucket's start or B's time.
    EXPECT_EQ(points[1].overall.count, 22u);
    EXPECT_EQ(points[1].timestamp, "2015-02-06T10:05:00Z");
    EXPECT_EQ(points[1].hardware_concurrency, 14464u);  // 80000 wraps at 65536
    // B has no snapshot in this bucket, so A's value stands alone.
    EXPECT_EQ(points[2].overall.count, 3u);
    EXPECT_TRUE(sum_buckets({}).empty());
}

// Of maps with as many buckets, the first is the reference: its buckets and
// timestamps are the points.
TEST(cluster_history, first_of_equal_maps_is_the_reference) {
    const bucket_map first = bucket_snapshots({snapshot_at("2015-02-06T10:01:00Z", 1), snapshot_at("2015-02-06T10:06:00Z", 2)},
                                              status_history_window);
    const bucket_map second = bucket_snapshots(
        {snapshot_at("2015-02-06T10:07:00Z", 10), snapshot_at("2015-02-06T10:11:00Z", 20)}, status_history_window);
    // The maps share only the 10:05 bucket, where 2 and 10 make 12. The second map's 10:11
    // snapshot has no bucket in the reference and drops out.
    const std::vector<aggregate_status> points = sum_buckets({first, second});
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].timestamp, "2015-02-06T10:01:00Z");
    EXPECT_EQ(points[0].overall.count, 1u);
    EXPECT_EQ(points[1].timestamp, "2015-02-06T10:06:00Z");
    EXPECT_EQ(points[1].overall.count, 12u);
    // With the order turned round, the shared bucket is the first point and carries the time
    // 10:07; now the snapshot of 10:01 drops out.
    const std::vector<aggregate_status> swapped = sum_buckets({second, first});
    ASSERT_EQ(swapped.size(), 2u);
    EXPECT_EQ(swapped[0].timestamp, "2015-02-06T10:07:00Z");
    EXPECT_EQ(swapped[0].overall.count, 12u);
    EXPECT_EQ(swapped[1].timestamp, "2015-02-06T10:11:00Z");
}

}  // namespace
}  // namespace kel::www
