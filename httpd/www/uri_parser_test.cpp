/*
 * Feeds targets to parse_uri() and checks which alternative of the request variant comes back,
 * what its fields hold and whether a failure reached the log. Three helpers flatten the differing
 * records so that one table can cover the routes. The history cases set the TZ variable of the
 * process first, because dates are read in local time. They leave it at UTC afterwards.
 */
#include "httpd/www/uri_parser.hpp"

#include "core/testing/log_capture.hpp"
#include "httpd/www/statistics_history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kel::www {
namespace {

// The two nodes differ in address and in port, so a record that mixes them up or falls back to the
// default is noticed.
const endpoint default_node(boost::asio::ip::make_address("127.0.0.1"), 2836);
const endpoint named_node(boost::asio::ip::make_address("10.1.2.3"), 2837);
const boost::filesystem::path root("/srv/html");

// Fields that a kind does not have stay empty in its row, matching what the helpers below return
// for that kind.
struct target_case {
    const char* target;
    int kind;               // position in the request variant
    endpoint daemon;        // for the node routes
    const char* callback;   // for the node routes, get and resolve
    const char* extra;      // file, alias or address
    bool logs;              // the failure is logged
};

// The numbers are positions in the variant. boost::get throws when the type named is not the one
// held, so reordering the alternatives makes these helpers fail instead of reading the wrong
// record.
endpoint daemon_of(const request& r) {
    switch (r.which()) {
    case 1: return boost::get<status>(r).daemon;
    case 2: return boost::get<cluster_status>(r).daemon;
    case 3: return boost::get<past_statuses>(r).daemon;
    case 4: return boost::get<cluster_past_statuses>(r).daemon;
    case 5: return boost::get<config>(r).daemon;
    case 6: return boost::get<get>(r).daemon;
    case 7: return boost::get<topology>(r).daemon;
    case 8: return boost::get<cluster_topology>(r).daemon;
    default: return {};
    }
}

// A file request has no callback and gives the empty text, as its rows expect.
std::string callback_of(const request& r) {
    switch (r.which()) {
    case 1: return boost::get<status>(r).callback;
    case 2: return boost::get<cluster_status>(r).callback;
    case 3: return boost::get<past_statuses>(r).callback;
    case 4: return boost::get<cluster_past_statuses>(r).callback;
    case 5: return boost::get<config>(r).callback;
    case 6: return boost::get<get>(r).callback;
    case 7: return boost::get<topology>(r).callback;
    case 8: return boost::get<cluster_topology>(r).callback;
    case 9: return boost::get<resolve>(r).callback;
    default: return {};
    }
}

// The one field particular to a kind, as text: kinds with only a node, a period or a callback give
// the empty text.
std::string extra_of(const request& r) {
    switch (r.which()) {
    case 0: return boost::get<serve_file>(r).file.string();
    case 6: return boost::get<get>(r).alias;
    case 9: return boost::get<resolve>(r).address.to_string();
    default: return {};
    }
}

TEST(uri_parser, target_to_record) {
    constexpr int unknown_kind = 10;
    // A failure is logged once a route's literal has matched: "/viewer" matches "/view" and leaves
    // "er", whereas "/VIEW" matches nothing and stays silent. "/history" is silent too, as its
    // literal includes the '?'. Port 65536 exceeds 16 bits, and "localhost" has the form of a host
    // but is no address. In the last row the byte 0xc3 ends both the callback and the ignored
    // text, so input is left over.
    const std::vector<target_case> cases = {
        {"/view", 0, {}, "", "/srv/html/index.html", false},
        {"/view/", 0, {}, "", "/srv/html/index.html", false},
        {"/view/css/site.css", 0, {}, "", "/srv/html/css/site.css", false},
        {"/view/my file.txt", 0, {}, "", "/srv/html/my file.txt", false},
        {"/view/app.js?v=2", 0, {}, "", "/srv/html/app.js?v=2", false},
        {"/view//etc/hosts", 0, {}, "", "/srv/html/etc/hosts", false},
        {"/view/../x", unknown_kind, {}, "", "", true},
        {"/view/a..b", unknown_kind, {}, "", "", true},
        {"/viewer", unknown_kind, {}, "", "", true},
        {"/global_status", 1, default_node, "", "", false},
        {"/global_status?daemon=10.1.2.3:2837&callback=cb", 1, named_node, "cb", "", false},
        {"/global_status?daemon=10.1.2.3:2837&callback=cb&_=1500", 1, named_node, "cb", "", false},
        {"/global_status?callback=cb", unknown_kind, {}, "", "", true},
        {"/global_status?daemon=10.1.2.3:65536&callback=cb", unknown_kind, {}, "", "", true},
        {"/global_status?daemon=localhost:2836&callback=cb", unknown_kind, {}, "", "", true},
        {"/cluster_status", 2, default_node, "", "", false},
        {"/config", 5, default_node, "", "", false},
        {"/config?daemon=10.1.2.3:2837&callback=a!b", 5, named_node, "a", "", false},
        {"/topology?daemon=10.1.2.3:2837&callback=a.b-c+d_1", 7, named_node, "a.b-c+d_1", "", false},
        {"/cluster_topology", 8, default_node, "", "", false},
        {"/get?alias=entry_1", 6, default_node, "", "entry_1", false},
        {"/get?alias=entry_1&callback=cb", 6, default_node, "cb", "entry_1", false},
        {"/get?alias=a.b", unknown_kind, {}, "", "", true},
        {"/get?alias=x&callback=cb&_=1", unknown_kind, {}, "", "", true},
        {"/resolve?address=10.0.0.1", unknown_kind, {}, "", "", true},
        {"/resolve?address=10.0.0.1&callback=cb", 9, {}, "cb", "10.0.0.1", false},
        {"/history", unknown_kind, {}, "", "", false},
        {"/history?daemon=10.1.2.3:2837&start=20140101&end=201401020000&callback=cb", unknown_kind, {}, "", "", true},
        {"/", unknown_kind, {}, "", "", false},
        {"/index.html", unknown_kind, {}, "", "", false},
        {"/VIEW", unknown_kind, {}, "", "", false},
        {"/Global_status", unknown_kind, {}, "", "", false},
        {"/config?daemon=10.1.2.3:2837&callback=cb\xc3\xa9", unknown_kind, {}, "", "", true},
    };
    testing::log_capture log;
    for (const target_case& c : cases) {
        // Without this, the message of an earlier row would count for the rows after it.
        log.clear();
        const request r = parse_uri(default_node, root, c.target);
        EXPECT_EQ(r.which(), c.kind) << c.target;
        EXPECT_EQ(!log.messages().empty(), c.logs) << c.target;
        // unknown has no fields to compare, and after a wrong kind the field checks would only
        // repeat the failure.
        if (r.which() != c.kind || c.kind == unknown_kind) continue;
        if (c.kind >= 1 && c.kind <= 8) {
            EXPECT_EQ(daemon_of(r), c.daemon) << c.target;
        }
        EXPECT_EQ(callback_of(r), c.callback) << c.target;
        EXPECT_EQ(extra_of(r), c.extra) << c.target;
    }
}

TEST(uri_parser, history_period_in_local_standard_time) {
    // mktime() depends on the zone of the process, so it is fixed before parsing to make the
    // expected seconds hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    const request r = parse_uri(default_node, root,
                                "/history?daemon=10.1.2.3:2837&start=201401010000&end=201401020000&callback=cb");
    ASSERT_EQ(r.which(), 3);
    const past_statuses& record = boost::get<past_statuses>(r);
    EXPECT_EQ(record.daemon, named_node);
    // 1388534400 is 2014-01-01T00:00:00Z, and the end lies one day of 86400 seconds later.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(record.start), 1388534400);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(record.end), 1388534400 + 86400);
    // The same query under the cluster route differs only in the alternative it selects.
    EXPECT_EQ(parse_uri(default_node, root,
                        "/cluster_history?daemon=10.1.2.3:2837&start=201401010000&end=201401020000&callback=cb")
                  .which(),
              4);

    // In summer a zone with daylight saving still reads the dates as its
    // standard time: 1 July 2014 00:00 in UTC+1 is 30 June 23:00 UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const request summer = parse_uri(default_node, root,
                                     "/history?daemon=10.1.2.3:2837&start=201407010000&end=201407010000&callback=cb");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the other zone on to later tests.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(summer.which(), 3);
    // Midnight UTC on 1 July is 1404172800, and one hour less gives the expected value. Applying
    // daylight saving would take off a second hour.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(boost::get<past_statuses>(summer).start), 1404169200);
}

// Every year of the grammar is a period of its own: dates past 2262 keep
// their order and their text.
TEST(uri_parser, history_periods_cover_the_years_of_the_grammar) {
    // In UTC the digits of the query and the expected texts show the same time, so no offset has
    // to be worked out.
    setenv("TZ", "UTC", 1);
    tzset();
    // A signed 64-bit count of nanoseconds since 1970 ends late on 11 April 2262, so the first row
    // straddles that limit. The last row lies wholly before 1970, where the counts are negative;
    // its end is -60 s, distinct from the -1 s of a failed conversion.
    const struct {
        const char* start;
        const char* end;
        const char* start_text;
        const char* end_text;
    } cases[] = {
        {"226204110000", "226204120000", "2262-04-11T00:00:00Z", "2262-04-12T00:00:00Z"},
        {"226301010000", "226301020000", "2263-01-01T00:00:00Z", "2263-01-02T00:00:00Z"},
        {"201502061000", "230001010000", "2015-02-06T10:00:00Z", "2300-01-01T00:00:00Z"},
        {"300012312359", "300012312359", "3000-12-31T23:59:00Z", "3000-12-31T23:59:00Z"},
        {"300101010000", "999912312359", "3001-01-01T00:00:00Z", "9999-12-31T23:59:00Z"},
        {"000001010000", "196912312359", "0000-01-01T00:00:00Z", "1969-12-31T23:59:00Z"},
    };
    for (const auto& c : cases) {
        const std::string query = std::string("?daemon=10.1.2.3:2837&start=") + c.start + "&end=" + c.end + "&callback=cb";
        const request r = parse_uri(default_node, root, "/history" + query);
        ASSERT_EQ(r.which(), 3) << c.end;
        const past_statuses& record = boost::get<past_statuses>(r);
        // A time that wrapped around would come out before its start. Equal ends are allowed, as
        // in the row for the year 3000.
        EXPECT_FALSE(record.end < record.start) << c.end;
        EXPECT_EQ(utc_text(record.start), c.start_text);
        EXPECT_EQ(utc_text(record.end), c.end_text);
        // A history without entries must still carry its end time unchanged into the document.
        const std::string document = empty_past_statuses_document(record.start, record.end);
        EXPECT_NE(document.find(c.end_text), std::string::npos) << document;

        const request cluster = parse_uri(default_node, root, "/cluster_history" + query);
        ASSERT_EQ(cluster.which(), 4) << c.end;
        // Both routes must read a date alike, so the end parsed above serves as the reference.
        EXPECT_EQ(boost::get<cluster_past_statuses>(cluster).end, record.end);
    }
}

// The literal up to the '?' is consumed before the daemon is found missing, so the quoted rest
// begins at "callback". The escape byte appears as the four characters \x1b, and "%s" survives
// because the text is never used as a format. A count of one shows that the failure is not logged
// a second time by parse_uri().
TEST(uri_parser, error_line_quotes_the_rest_with_control_bytes_escaped) {
    testing::log_capture log;
    parse_uri(default_node, root, "/global_status?callback=cb\x1b[2J%s");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "parse error, expecting: <daemon> at: \"callback=cb\\x1b[2J%s\"");
}

// A default-constructed variant holds its first alternative, so code that forgets to assign a
// request has an empty file path, not unknown.
TEST(uri_parser, default_request_is_an_empty_file) {
    const request r;
    EXPECT_EQ(r.which(), 0);
    EXPECT_TRUE(boost::get<serve_file>(r).file.empty());
}

}  // namespace
}  // namespace kel::www
