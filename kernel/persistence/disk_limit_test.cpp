/*
 * Runs one disk_limit through a table of writes, capturing the log to check both the returned
 * error and which message came out. The rows share the limit and therefore its last warning time,
 * so their order matters.
 */
#include "kernel/persistence/disk_limit.hpp"

#include "core/log_capture.hpp"

#include <gtest/gtest.h>

namespace kel::persistence {
namespace {

using log::log_level;

TEST(disk_limit, refuses_at_the_limit_and_warns_from_ninety_percent_once_an_hour) {
    kel::testing::log_capture capture;
    disk_limit limit;
    const id key{1, 0, 0, 0};
    const auto ok = boost::system::error_code();
    const auto full = make_error_code(boost::system::errc::no_space_on_device);
    const std::uint64_t hour = 3600;
    const std::uint64_t start = 1'800'000'000;
    struct limit_case {
        const char* name;
        std::int64_t growth;
        std::uint64_t stored;
        std::uint64_t max_bytes;
        std::uint64_t now;
        boost::system::error_code expected;
        bool warns;
    };
    // The wrapping row adds 10 to 2^64 - 6 and gets 4, far below 1000, so only the comparison with
    // `stored` refuses it. The last three rows depend on each other: the first warns at `start`,
    // the second comes exactly 3600 seconds later, which is not more than an hour, and the third
    // is one second past it.
    const limit_case cases[] = {
        {"no limit", 1'000'000, 1'000'000, 0, start, ok, false},
        {"shrinking above the limit", -5, 2000, 1000, start, ok, false},
        {"no growth above the limit", 0, 2000, 1000, start, ok, false},
        {"exactly the limit", 100, 900, 1000, start, full, false},
        {"wrapping past the top", 10, ~0ull - 5, 1000, start, full, false},
        {"just under ninety percent", 99, 800, 1000, start, ok, false},
        {"exactly ninety percent", 100, 800, 1000, start, ok, true},
        {"again within the hour", 150, 800, 1000, start + hour, ok, false},
        {"an hour and a second later", 150, 800, 1000, start + hour + 1, ok, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        EXPECT_EQ(limit.check(key, c.growth, c.stored, c.max_bytes, c.now), c.expected);
        const auto lines = capture.messages();
        const bool warned = !lines.empty() && lines.front().rfind("approaching persistent storage limit", 0) == 0;
        EXPECT_EQ(warned, c.warns);
        // A refusal and a warning exclude each other, so a call logs one line at most.
        EXPECT_EQ(lines.size(), (c.expected || c.warns) ? 1u : 0u);
    }
    capture.clear();
    // A new limit has no earlier warning, so 900 + 50 of 1000 warns at once.
    disk_limit fresh;
    EXPECT_FALSE(fresh.check(key, 50, 900, 1000, start));
    EXPECT_TRUE(capture.contains(log_level::warning,
                                 "approaching persistent storage limit: disk usage is 950.0 B/1000.0 B (95.00%)"));
}

}  // namespace
}  // namespace kel::persistence
