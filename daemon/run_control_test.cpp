// The run controller over a transient node built in the test process: the
// ways the wait ends, what a stop leaves behind, and stops that come twice.
#include "core/testing/log_capture.hpp"
#include "core/version.hpp"
#include "daemon/run_control.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "network/client/testing/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

namespace kel {
namespace {

using log::log_level;
using namespace std::chrono_literals;

// The run's result once it ended within `limit`. A run still going then
// waits on what the test found broken and could never be joined: the test
// program ends as failed instead of hanging.
boost::system::error_code result_within(std::future<boost::system::error_code>& run, std::chrono::seconds limit,
                                        const std::string& what) {
    if (run.wait_for(limit) != std::future_status::ready) {
        std::cerr << "FAILED: " << what << " (not ended within " << limit.count() << " s)" << std::endl;
        std::_Exit(EXIT_FAILURE);
    }
    return run.get();
}

config::configuration transient_configuration() {
    config::configuration configuration;
    configuration.local.chord.node_id = id{3, 0, 0, 0};
    configuration.local.network.listen_on =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), testing::free_port());
    configuration.local.network.partitions_count = 1;
    configuration.local.network.server_sessions = 4;
    configuration.global.depot.transient = true;
    configuration.global.limiter.max_bytes = 1 << 20;
    return configuration;
}

class run_control : public ::testing::Test {
public:
    // Runs the controller on its own thread, as keld's main thread does, and
    // returns once the node runs.
    std::future<boost::system::error_code> run_in_background() {
        auto result = std::async(std::launch::async, [this] { return controller.run(node); });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!node.is_running() && result.wait_for(10ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_TRUE(node.is_running());
        return result;
    }

    // `request` names what should have ended the run.
    static bool ends_soon(std::future<boost::system::error_code>& run, const std::string& request = "stop request") {
        const boost::system::error_code error = result_within(run, 30s, "the run did not stop after the " + request);
        EXPECT_FALSE(error) << error.message();
        return !error;
    }

    testing::log_capture capture{log_level::detailed};
    daemon controller{20ms};
    simple_node node{transient_configuration(), [this] { controller.request_deferred_stop(); }};
};

TEST_F(run_control, each_stop_request_ends_the_run_with_an_orderly_stop) {
    struct row {
        const char* name;
        std::function<void(run_control&)> request;
        log_level level;
        const char* logged;
    };
    const std::vector<row> rows = {
        {"stop signal", [](run_control& t) { t.controller.request_stop(); }, log_level::debug,
         "keldaran daemon stop requested"},
        {"abort signal", [](run_control& t) { t.controller.request_abort(); }, log_level::panic,
         "an error caused the application to abort"},
        {"node stopped by itself", [](run_control& t) { t.node.stop(); }, log_level::debug,
         "keldaran daemon stop requested"},
    };
    for (const row& r : rows) {
        capture.clear();
        auto run = run_in_background();
        r.request(*this);
        ASSERT_TRUE(ends_soon(run, r.name)) << r.name;
        EXPECT_FALSE(node.is_running()) << r.name;
        EXPECT_TRUE(capture.contains(r.level, r.logged)) << r.name;
        EXPECT_TRUE(capture.contains(log_level::info, "successfully started keldaran daemon 1.2.0 build " +
                                                          std::string(build_identifier) + " pid " +
                                                          std::to_string(::getpid())))
            << r.name;
    }
}

TEST_F(run_control, stops_that_come_twice_only_log) {
    auto run = run_in_background();
    controller.request_stop();
    ASSERT_TRUE(ends_soon(run));

    capture.clear();
    controller.wait_and_stop();  // no node registered: returns at once
    node.stop();
    const std::vector<std::string> expected = {"requested simple node service stop",
                                               "simple node service already stopped"};
    EXPECT_EQ(capture.messages(), expected);
}

TEST_F(run_control, stop_requested_before_the_start_ends_it) {
    controller.request_stop();
    EXPECT_TRUE(controller.stop_signal().raised());
    EXPECT_EQ(controller.start(node), boost::asio::error::operation_aborted);
    EXPECT_FALSE(node.is_running());
    EXPECT_FALSE(capture.contains(log_level::info, "starting up simple node service"));
}

// A node whose join waits on a peer that never answers: a stop request ends
// the start at once instead of after the peer's request time-out, the store
// is left for the next start, and that start succeeds.
TEST(run_control_join, stop_during_the_join_ends_the_start_soon) {
    testing::log_capture capture{log_level::detailed};
    testing::scoped_test_directory directory;
    testing::scripted_peer silent(testing::scripted_peer::script::silent);
    config::configuration configuration = transient_configuration();
    configuration.global.depot.transient = false;
    configuration.global.depot.root = directory.path() / "db";
    configuration.local.network.client_timeout = std::chrono::minutes(10);
    configuration.local.chord.bootstrapping_peers = {silent.endpoint()};
    daemon controller{20ms};
    {
        simple_node joining(configuration, [] {});
        auto run = std::async(std::launch::async, [&] { return controller.run(joining); });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (silent.requests() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(silent.requests(), 0) << "the join never asked the peer";
        controller.request_stop();
        EXPECT_EQ(result_within(run, 30s, "the start waits on the silent peer"), boost::asio::error::operation_aborted);
        EXPECT_FALSE(joining.is_running());
        EXPECT_FALSE(capture.contains(log_level::info, "successfully started keldaran daemon 1.2.0 build " +
                                                           std::string(build_identifier) + " pid " +
                                                           std::to_string(::getpid())));
    }
    configuration.local.chord.bootstrapping_peers.clear();
    daemon next{20ms};
    simple_node alone(configuration, [] {});
    ASSERT_FALSE(next.start(alone)) << "the store of the stopped start opens again";
    next.request_stop();
    next.wait_and_stop();
}

TEST_F(run_control, stop_during_the_node_stop_delay_cancels_the_delay) {
    auto run = run_in_background();
    controller.request_deferred_stop();
    controller.request_deferred_stop();  // one delay per run
    controller.request_stop();
    ASSERT_TRUE(ends_soon(run));
    const auto messages = capture.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "the node will be stopped in 5 seconds"), 1);
    EXPECT_FALSE(capture.contains(log_level::panic, "the node is going down now!"));
}

TEST_F(run_control, failed_start_registers_nothing) {
    // The port is taken, so the network server cannot listen.
    boost::asio::io_context loop;
    boost::asio::ip::tcp::acceptor holder(loop, node.configuration().local.network.listen_on);
    EXPECT_TRUE(controller.run(node));
    EXPECT_FALSE(node.is_running());
    EXPECT_TRUE(capture.contains(log_level::panic, "could not start simple node service: Address already in use"));
    capture.clear();
    controller.wait_and_stop();
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace kel
