// The statistics history against a node assembled in process as the daemon
// assembles it: the kernel's own history task, with a one-second period,
// stores the node's snapshots through the real request path, and keeps
// running, without holding anything up, once the node's server has stopped
// under it.
#include "api/kel_api.h"

#include "chord/node_processor.hpp"
#include "core/sys/clock.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/text_format.hpp"
#include "daemon/testing/free_port.hpp"
#include "kernel/mcp.hpp"
#include "kernel/persistence/key_value.hpp"
#include "network/protocol/records.hpp"
#include "network/server/nexus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::steady_clock;

// Bounds a whole wait, not one poll. It is generous next to the one-second period, and a wait that
// succeeds ends as soon as its condition holds.
constexpr auto wait_limit = std::chrono::seconds(30);
constexpr auto poll_step = std::chrono::milliseconds(50);

class history_on_node_test : public ::testing::Test {
protected:
    // The parts are built in order of dependence: the processor refers to the ring and the kernel,
    // the server to the processor. Starting has an order too: the server runs first so that the
    // ring can bind to the address it listens on, and the kernel last because its history task
    // stores through that server. The run and bind calls return an error code, which is false on
    // success.
    history_on_node_test() {
        // This id is printed as "0-0-0-b": 11 is b in hexadecimal, and the first word comes last.
        // The tests look for that text in the aliases.
        configuration.local.chord.node_id = id{11, 0, 0, 0};
        configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), testing::free_port());
        configuration.local.network.partitions_count = 1;
        configuration.local.network.server_sessions = 4;
        configuration.global.depot.root = directory.path() / "db";
        configuration.global.limiter.max_bytes = 1 << 20;
        // The callback reads both `kernel` and `server`, and the server is created only further
        // down. That works because nothing calls it until kernel->run().
        kernel.emplace(configuration, kernel::range_handlers{}, [this] { return snapshot(); },
                       std::chrono::seconds(1));
        ring.emplace(configuration);
        processor.emplace(*ring, *kernel);
        server.emplace(configuration.local, *processor);
        EXPECT_FALSE(server->run());
        EXPECT_FALSE(ring->bind(server->listening_endpoint()));
        EXPECT_FALSE(kernel->run());
    }

    void SetUp() override {
        handle = kel_open_tcp();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(kel_connect(handle, "127.0.0.1", server->listening_endpoint().port()), 0);
    }

    ~history_on_node_test() override {
        kel_close(handle);
        server.reset();
        processor.reset();
        ring.reset();
        kernel.reset();
    }

    // What the node's status statement answers, without the machine figures.
    node_status snapshot() const {
        node_status result = kernel->own_status();
        result.network = server->status();
        result.node_id = configuration.local.chord.node_id.to_string();
        result.timestamp = text::format_utc_time(static_cast<std::int64_t>(sys::utc_now()));
        return result;
    }

    // A failing query, such as one made before the first snapshot is stored, counts as an empty
    // list, so a caller can simply poll again. The names are copied before the results are freed.
    std::vector<std::string> stored_aliases() {
        const char** results = nullptr;
        std::size_t count = 0;
        if (kel_prefix_get(handle, "kel.statistics.", &results, &count) != 0) return {};
        std::vector<std::string> aliases(results, results + count);
        kel_free_results(handle, results, count);
        return aliases;
    }

    // The deadline is fixed once, at the start of the loop. Aliases end in a time with whole
    // seconds, so a count of 2 means snapshots from two different seconds.
    bool wait_for_snapshots(std::size_t count) {
        for (const auto deadline = steady_clock::now() + wait_limit; steady_clock::now() < deadline;
             std::this_thread::sleep_for(poll_step)) {
            if (stored_aliases().size() >= count) return true;
        }
        return false;
    }

    testing::scoped_test_directory directory;
    config::configuration configuration;
    std::optional<kernel::mcp<persistence::key_value>> kernel;
    std::optional<chord::node> ring;
    std::optional<chord::node_processor<kernel::mcp<persistence::key_value>>> processor;
    std::optional<network::nexus> server;
    kel_handle_t handle = nullptr;
};

TEST_F(history_on_node_test, stores_snapshots_readable_by_clients) {
    // Two snapshots show that the task repeats; one would only show that it ran.
    ASSERT_TRUE(wait_for_snapshots(2));
    const std::vector<std::string> aliases = stored_aliases();

    const std::string prefix = "kel.statistics.0-0-0-b.";
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix without scanning the alias.
        ASSERT_EQ(alias.rfind(prefix, 0), 0u);
        // The sample time serves for its length alone: 23 characters of prefix and 20 of time make
        // 43.
        EXPECT_EQ(alias.size(), prefix.size() + std::string("2015-02-06T15:54:26Z").size());

        const void* content = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(kel_get_buffer(handle, alias.c_str(), &content, &size), 0);
        node_status stored;
        serialization::input_window in(static_cast<const std::uint8_t*>(content), size);
        const boost::system::error_code error = serialization::unmarshal_node_status(in, stored);
        // The buffer is released before the assertions, because a failing ASSERT leaves the test
        // at once and would skip a later free.
        kel_free_buffer(handle, content);
        ASSERT_FALSE(error) << error.message();
        // Starts at a value other than the expected 0, so that the 0 has to come from the call.
        time_t expiry = -1;
        ASSERT_EQ(kel_get_expiry_time(handle, alias.c_str(), &expiry), 0);
        EXPECT_EQ(expiry, 0) << "a snapshot never expires";
        // Nothing may be left over: the stored content is one node status and no more.
        EXPECT_EQ(in.remaining, 0u);
        EXPECT_EQ(stored.node_id, "0-0-0-b");
        EXPECT_EQ(stored.network.listening_address, "127.0.0.1");
        EXPECT_EQ(stored.network.listening_port, server->listening_endpoint().port());
        EXPECT_EQ(stored.network.partitions.count, 1);
        EXPECT_EQ(stored.network.partitions.available_sessions.size(), 1u);
        // The alias and the document must carry the same time, which ties each entry to the
        // snapshot it holds.
        EXPECT_EQ(stored.timestamp, alias.substr(prefix.size()));
    }
}

// The server stops before the kernel: runs in between read a stopped
// server's status and fail their put, each within the client time-out.
TEST_F(history_on_node_test, runs_after_the_server_stopped_fail_and_do_not_hold_the_stop) {
    // Capturing starts before the server stops, so the first failure cannot slip by.
    testing::log_capture log;
    ASSERT_TRUE(wait_for_snapshots(1));  // the engine is connected
    // The server is stopped but not destroyed, so snapshot() can still ask it for its status.
    server->stop();
    // Compares the start of the message only, since the time in the alias is not known beforehand.
    auto failed_store = [&log] {
        for (const auto& message : log.messages()) {
            if (message.rfind("could not store a statistics snapshot kel.statistics.0-0-0-b.", 0) == 0) return true;
        }
        return false;
    };
    bool failed = false;
    // Waits for a run that really failed. Stopping the kernel straight away could pass without any
    // run having met the stopped server.
    for (const auto deadline = steady_clock::now() + wait_limit; !failed && steady_clock::now() < deadline;
         std::this_thread::sleep_for(poll_step)) {
        failed = failed_store();
    }
    EXPECT_TRUE(failed);
    kernel->stop();
    EXPECT_FALSE(kernel->is_running());
}

}  // namespace
}  // namespace kel
