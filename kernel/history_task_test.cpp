/*
 * Checks the byte encoding of a snapshot, the alias text, the logging of runs against an
 * unreachable node, and that of two kernels only the persistent one stores history. The failure
 * tests need no server: they point the task at a port that was just closed and take the captured
 * log lines as evidence that it ran. Those lines are matched by their beginning where the alias
 * ends in the time of the store, which a test cannot know.
 */
#include "kernel/history_task.hpp"

#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "kernel/mcp.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kel::kernel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;

void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void append_zeros(bytes& to, std::size_t count) { to.insert(to.end(), count, 0x00); }
// The length is written as a single byte, so a text must stay below 256 bytes; the longest used
// here has 20.
void append_text(bytes& to, const std::string& text) {
    to.push_back(static_cast<std::uint8_t>(text.size()));
    to.insert(to.end(), text.begin(), text.end());
}

// The values sit at the edges of the variable-length integers: 127 is the last to fit one byte,
// 128 and 300 take two, and the largest 64-bit value takes ten.
TEST(history_task, snapshot_encoding_is_the_status_reply_layout) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    node_status snapshot;
    snapshot.memory.vm = {0, 127};
    snapshot.memory.physmem = {128, 300};
    snapshot.cpu = {largest, 1, 2};
    snapshot.disk = {3, 4};
    snapshot.network = {"127.0.0.1", 2836, {2, 300, {}}};
    snapshot.node_id = "4-3-2-1";
    snapshot.operating_system = "os";
    snapshot.hardware_concurrency = 300;
    snapshot.timestamp = "2015-02-06T15:54:26Z";
    snapshot.startup = "s";
    snapshot.engine_version = "v";
    snapshot.engine_build_date = "b";
    snapshot.entries = {{5, 6}, {7, 8}};
    snapshot.operations.find.count = 300;
    snapshot.operations.remove_all.out_bytes = 128;
    snapshot.overall.count = largest;

    // Each byte carries seven bits, low group first, with the high bit set on all but the last:
    // nine bytes hold 63 bits and the tenth the one left.
    const bytes varint_largest{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // 300 is 2 * 128 + 44, so it becomes 44 with the high bit set, 0xAC, then 0x02.
    bytes expected{0x00, 0x7F, 0x80, 0x01, 0xAC, 0x02};  // memory: 0, 127, 128, 300
    append(expected, varint_largest);                    // cpu idle
    append(expected, {0x01, 0x02, 0x03, 0x04});          // cpu system, user; disk
    append_text(expected, "127.0.0.1");
    // Fixed two bytes, low byte first: 2836 is 0x0B14.
    append(expected, {0x14, 0x0B});        // port 2836, u16
    append(expected, {0x02, 0x00});        // partitions count, u16
    append(expected, {0xAC, 0x02, 0x00});  // max sessions 300; no available sessions
    append_text(expected, "4-3-2-1");
    append_text(expected, "os");
    // The same 300 that takes AC 02 as max sessions is 0x012C here, because this field has a fixed
    // width.
    append(expected, {0x2C, 0x01});  // hardware concurrency 300, u16
    append_text(expected, "2015-02-06T15:54:26Z");
    append_text(expected, "s");
    append_text(expected, "v");
    append_text(expected, "b");
    append(expected, {0x05, 0x06, 0x07, 0x08});
    append(expected, {0xAC, 0x02});  // find.count
    // Nine operations of seven counters make 63 values; the first and the last are set and written
    // apart, which leaves 61 zeros of one byte each.
    append_zeros(expected, 9 * 7 - 2);
    append(expected, {0x80, 0x01});  // remove_all.out_bytes
    append(expected, varint_largest);  // overall.count
    // The count is the first of the seven overall counters, so six follow it.
    append_zeros(expected, 6);

    shared_buffer encoded;
    ASSERT_FALSE(encode_snapshot(snapshot, encoded));
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(bytes(encoded->begin(), encoded->end()), expected);
}

// The identifier's words are printed last to first, so this one reads 4-3-2-1 in an alias.
config::local local_configuration(const tcp::endpoint& node) {
    config::local configuration;
    configuration.chord.node_id = id{1, 2, 3, 4};
    configuration.network.listen_on = node;
    return configuration;
}

// The time text is UTC whatever the local zone, and drops the fraction.
TEST(history_task, alias_names_the_node_and_the_second_of_the_store) {
    const char* previous = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text that getenv pointed to.
    const std::string saved = previous ? previous : "";
    // New York is five hours behind UTC in February, so an alias in local time would read 10:54:26
    // and fail the check.
    setenv("TZ", "America/New_York", 1);
    tzset();

    const config::local configuration = local_configuration(tcp::endpoint(make_address("127.0.0.1"), 2836));
    const history_engine engine(configuration);
    EXPECT_EQ(engine.alias_prefix(), "kel.statistics.4-3-2-1.");
    constexpr std::int64_t ticks_per_second = 10'000'000;
    // The fraction is 0.999 s, so rounding instead of cutting would give second 27.
    const std::int64_t ticks = 1423238066 * ticks_per_second + 9'990'000;  // 2015-02-06 15:54:26.999 UTC
    EXPECT_EQ(engine.alias_for(ticks), "kel.statistics.4-3-2-1.2015-02-06T15:54:26Z");

    // Other tests share this process's zone, so it is put back; an unset variable is not the same
    // as an empty one. The checks above are EXPECT, so a failed one still gets here.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A loopback endpoint nothing listens on: a port the system handed out and
// took back.
tcp::endpoint closed_endpoint() {
    boost::asio::io_context context;
    // Port 0 lets the system choose a free port. The endpoint is copied out before the acceptor
    // closes on return.
    tcp::acceptor acceptor(context, tcp::endpoint(make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint();
}

std::size_t count_starting_with(const testing::log_capture& log, const std::string& text) {
    std::size_t count = 0;
    for (const auto& message : log.messages()) {
        // Searching from position 0 can match only at the start of the message.
        if (message.rfind(text, 0) == 0) ++count;
    }
    return count;
}

bool logged_starting_with(const testing::log_capture& log, const std::string& text) {
    return count_starting_with(log, text) > 0;
}

// Each run tries to connect again, logs both failures and returns.
TEST(history_task, unreachable_node_is_logged_each_run) {
    testing::log_capture log;
    const config::local configuration = local_configuration(closed_endpoint());
    history_task task(configuration, [] { return node_status{}; });
    for (int run = 0; run < 2; ++run) {
        // Cleared so that the second run must log its own failures.
        log.clear();
        task.execute();
        EXPECT_TRUE(log.contains(log::log_level::error, "history engine cannot connect to the node: error code 14"))
            << run;
        EXPECT_TRUE(logged_starting_with(log, "could not store a statistics snapshot kel.statistics.4-3-2-1.")) << run;
    }
}

// Only a persistent kernel runs its history: once the persistent kernel's
// task has failed twice, a transient kernel started with it and the same
// period would have failed at least once.
TEST(history_task, only_a_persistent_kernel_runs_its_history) {
    testing::log_capture log;
    testing::scoped_test_directory directory;
    const tcp::endpoint nowhere = closed_endpoint();
    config::configuration persistent;
    persistent.local = local_configuration(nowhere);
    persistent.global.depot.root = directory.path() / "db";
    persistent.global.limiter.max_bytes = 1 << 20;
    config::configuration transient = persistent;
    // A different identifier gives this kernel the alias prefix ending in 0-0-0-5., which tells
    // its lines from the other kernel's in the shared log.
    transient.local.chord.node_id = id{5, 0, 0, 0};
    transient.global.depot.transient = true;

    // Replaces the usual 300 seconds, so that two runs fit well within the deadline below.
    constexpr std::chrono::seconds period{1};
    mcp<persistence::key_value> persistent_kernel(persistent, {}, [] { return node_status{}; }, period);
    mcp<persistence::none> transient_kernel(transient, {}, [] { return node_status{}; }, period);
    // Started first, so a history of its own would have had no less time to fail than the
    // persistent one.
    ASSERT_FALSE(transient_kernel.run());
    ASSERT_FALSE(persistent_kernel.run());

    const std::string persistent_failure = "could not store a statistics snapshot kel.statistics.4-3-2-1.";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_starting_with(log, persistent_failure) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop also ends at the deadline; without two failures seen, the absence checked next
    // would prove nothing.
    ASSERT_GE(count_starting_with(log, persistent_failure), 2u);
    EXPECT_FALSE(logged_starting_with(log, "could not store a statistics snapshot kel.statistics.0-0-0-5."));
}

}  // namespace
}  // namespace kel::kernel
