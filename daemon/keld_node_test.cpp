// Starts the keld program on a free loopback port, talks to it with the
// network client and stops it the ways an operator or a peer does: every
// wait is bounded and ends on an event (the port answering, the process
// exiting), never on a fixed sleep.

#include "chord/node.hpp"
#include "core/errors.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/version.hpp"
#include "daemon/testing/free_port.hpp"
#include "daemon/testing/keld_process.hpp"
#include "network/client/client.hpp"
#include "network/protocol/records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace {

namespace fs = boost::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::steady_clock;
using testing::keld_process;

constexpr auto start_limit = std::chrono::seconds(60);
constexpr auto poll_step = std::chrono::milliseconds(20);

// The texts of `expected` appear in the log in this order.
::testing::AssertionResult logged_in_order(const std::string& log, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& text : expected) {
        const std::size_t found = log.find(text, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "not logged in order: " << text;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

const std::string alias = "end to end";
const std::string content = "a content that survives a restart";

id alias_id() { return id::from_bytes(alias.c_str(), alias.size() + 1); }

// A connection to the node that sends key-value requests in carriers.
class node_client {
public:
    explicit node_client(std::uint16_t port)
        : client_(loop_, tcp::endpoint(make_address("127.0.0.1"), port), std::chrono::seconds(5)) {}

    network::reply_result exchange(const chord::chord_message& request) {
        bool sent = false;
        return client_.exchange(request, sent);
    }

    // The carried reply of a key-value request about the alias; a
    // node_request_failed stands for a transport failure.
    network::node_message carried(network::node_message request, const id& target = alias_id()) {
        last_ = exchange(chord::chord_carrier_request({}, target, 0, std::move(request), 1, 0, 7));
        if (last_.error || last_.reply.index() != 16u) return network::node_request_failed{};
        return std::get<chord::chord_carrier_reply>(last_.reply).reply;
    }

    bool put() { return put(alias, content); }

    // A put of a new entry; false when it fails or the alias exists.
    bool put(const std::string& name, const std::string& value) {
        const id target = id::from_bytes(name.c_str(), name.size() + 1);
        return carried(network::node_request_put{slice(name.c_str(), name.size() + 1), slice(value), 0}, target)
                   .index() == 2u;
    }

    // The alias's content; empty when the node does not have it.
    std::string get() {
        const network::node_message reply = carried(network::node_request_get{});
        const auto* found = std::get_if<network::node_reply_content>(&reply);
        return found == nullptr ? std::string() : found->content.to_string();
    }

private:
    boost::asio::io_context loop_;
    network::client client_;
    network::reply_result last_;  // keeps the last reply's bytes
};

class keld_node : public ::testing::Test {
protected:
    // Starts keld and waits until it answers a ping; fails the test when it
    // exits or stays silent first.
    keld_process& start(const std::vector<std::string>& options = {}) {
        process_.emplace(directory_.path(), port_, options);
        const auto deadline = steady_clock::now() + start_limit;
        while (steady_clock::now() < deadline && process_->running()) {
            // The node answers before its start has ended; a stop signal
            // until then ends the start instead of a run.
            node_client probe(port_);
            if (!probe.exchange(chord::chord_request_ping{}).error &&
                process_->log().find("successfully started keldaran daemon") != std::string::npos) {
                return *process_;
            }
            std::this_thread::sleep_for(poll_step);
        }
        ADD_FAILURE() << "keld did not start: " << process_->log();
        return *process_;
    }

    // Stops the running keld with SIGTERM and returns its exit code.
    int stop() {
        EXPECT_TRUE(process_->signal(SIGTERM));
        return process_->wait_exit();
    }

    testing::scoped_test_directory directory_;
    const std::uint16_t port_ = testing::free_port();
    std::optional<keld_process> process_;
};

TEST_F(keld_node, stops_in_order_on_sigint_and_sigterm) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        keld_process& keld = start({"--transient"});
        {
            // Closed before the stop, so the port is free for the next start.
            node_client client(port_);
            EXPECT_TRUE(client.put()) << signal_number;
        }
        ASSERT_TRUE(keld.signal(signal_number));
        EXPECT_EQ(keld.wait_exit(), 0) << signal_number;
        EXPECT_TRUE(logged_in_order(keld.log(), {
                                                    "the node is not configured to join any peer",
                                                    "simple node service started",
                                                    "successfully started keldaran daemon",
                                                    "allocator release scheduled task service started",
                                                    "keldaran daemon stop requested",
                                                    "asynchronous acceptor service stopped",
                                                    "network tcp/ip nexus service stopped",
                                                    "clients broker service stopped",
                                                    "replicator service stopped",
                                                    "migrator service stopped",
                                                    "transient persistence service stopped",
                                                    "kernel master control program service stopped",
                                                    "simple node service stopped",
                                                    "allocator release scheduled task service stopped",
                                                }))
            << signal_number;
        // A transient node starts no history task and writes no store.
        EXPECT_EQ(keld.log().find("history scheduled task service started"), std::string::npos);
        EXPECT_FALSE(fs::exists(directory_.path() / "db"));
    }
}

TEST_F(keld_node, failed_starts_end_with_an_error_exit_code) {
    boost::asio::io_context loop;
    tcp::acceptor holder(loop);
    // A store whose CURRENT file is a directory: LevelDB cannot open it.
    fs::create_directories(directory_.path() / "broken store" / "CURRENT");
    struct row {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> logged;
        const char* never_started;  // a service the failure comes before
        bool hold_port;
    };
    const std::vector<row> rows = {
        {"busy port",
         {"--transient"},
         {"could not start asynchronous acceptor service", "could not start network tcp/ip nexus service",
          "could not start simple node service", "could not run the keldaran daemon"},
         "",
         true},
        {"depot that cannot be opened",
         {"-r", (directory_.path() / "broken store").string()},
         {"could not start key value persistence service", "could not start cache service",
          "could not start kernel master control program service", "could not start simple node service",
          "could not run the keldaran daemon"},
         "starting up migrator service",
         false},
        {"peers to join",
         {"--transient", "--peer", "127.0.0.1:1"},
         {"cannot obtain the ring's configuration", "exception caught: cannot obtain ring configuration"},
         "starting up simple node service",
         false},
    };
    for (const row& r : rows) {
        if (r.hold_port) {
            holder.open(tcp::v4());
            holder.bind(tcp::endpoint(make_address("127.0.0.1"), port_));
            holder.listen();
        }
        const fs::path directory = directory_.path() / r.name;
        fs::create_directory(directory);
        keld_process keld(directory, port_, r.options);
        EXPECT_EQ(keld.wait_exit(), 1) << r.name;
        const std::string log = keld.log();
        EXPECT_TRUE(logged_in_order(log, r.logged)) << r.name << "\n" << log;
        EXPECT_EQ(log.find("successfully started"), std::string::npos) << r.name;
        if (*r.never_started != '\0') {
            EXPECT_EQ(log.find(r.never_started), std::string::npos) << r.name;
        }
        if (r.hold_port) holder.close();
    }
}

TEST_F(keld_node, restart_keeps_entries_of_a_persistent_node_only) {
    struct row {
        const char* name;
        std::vector<std::string> options;
        std::string after_restart;
    };
    const std::vector<row> rows = {
        {"persistent", {"-r", "store"}, content},
        {"transient", {"-r", "store", "--transient"}, ""},
    };
    for (const row& r : rows) {
        start(r.options);
        {
            node_client client(port_);
            ASSERT_TRUE(client.put()) << r.name;
            EXPECT_EQ(client.get(), content) << r.name;
        }
        ASSERT_EQ(stop(), 0) << r.name;

        start(r.options);
        {
            node_client client(port_);
            EXPECT_EQ(client.get(), r.after_restart) << r.name;
            EXPECT_EQ(client.carried(network::node_request_remove{}).index(), r.after_restart.empty() ? 3u : 2u)
                << r.name;
            EXPECT_EQ(client.get(), "") << r.name;
        }
        ASSERT_EQ(stop(), 0) << r.name;
    }
}

// The node's status snapshot, decoded; a failure leaves it empty.
node_status status_of(node_client& client) {
    const network::node_message reply = client.carried(network::node_request_status{});
    const auto* encoded = std::get_if<network::node_reply_content>(&reply);
    node_status status;
    EXPECT_NE(encoded, nullptr) << reply.index();
    if (encoded == nullptr) return status;
    serialization::input_window in(encoded->content.data(), encoded->content.size());
    EXPECT_FALSE(serialization::unmarshal_node_status(in, status));
    return status;
}

TEST_F(keld_node, answers_the_status_snapshot) {
    start({"-r", "store", "--id", "1-2-3-4"});
    node_client client(port_);
    ASSERT_TRUE(client.put());
    ASSERT_EQ(client.get(), content);

    const node_status status = status_of(client);

    EXPECT_EQ(status.node_id, "1-2-3-4");
    EXPECT_EQ(status.network.listening_address, "127.0.0.1");
    EXPECT_EQ(status.network.listening_port, port_);
    EXPECT_EQ(status.network.partitions.count, 2u);
    EXPECT_EQ(status.network.partitions.max_sessions, 50u);
    ASSERT_EQ(status.network.partitions.available_sessions.size(), 2u);
    // The session serving this request is not free; those of the start's
    // probes may not have come back yet.
    const std::uint64_t free = status.network.partitions.available_sessions[0] +
                               status.network.partitions.available_sessions[1];
    EXPECT_LE(free, 99u);
    EXPECT_GE(free, 90u);
    EXPECT_EQ(status.engine_version, version_text);
    EXPECT_EQ(status.engine_build_date, build_identifier);
    EXPECT_EQ(status.timestamp.size(), 20u);
    EXPECT_EQ(status.startup.size(), 20u);
    EXPECT_EQ(status.timestamp.back(), 'Z');
    EXPECT_LE(status.startup, status.timestamp) << "same layout, so text order is time order";
    EXPECT_GT(status.memory.physmem.total, 0u);
    EXPECT_LE(status.memory.physmem.used, status.memory.physmem.total);
    EXPECT_GT(status.disk.total, 0u) << "a persistent node reports its depot's volume";
    EXPECT_LE(status.disk.free, status.disk.total);
    EXPECT_FALSE(status.operating_system.empty());
    EXPECT_EQ(status.entries.resident.count, 1u);
    EXPECT_EQ(status.entries.persisted.count, 1u);
    EXPECT_EQ(status.operations.put.count, 1u);
    EXPECT_EQ(status.operations.put.successes, 1u);
    EXPECT_EQ(status.operations.find.count, 1u);
    EXPECT_GE(status.overall.count, 2u);

    // The start-up time is the node's, not the snapshot's.
    node_status later = status;
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(10);
         later.timestamp == status.timestamp && steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = status_of(client);
    }
    ASSERT_NE(later.timestamp, status.timestamp);
    EXPECT_EQ(later.startup, status.startup);
    EXPECT_EQ(stop(), 0);
}

TEST_F(keld_node, a_transient_node_reports_no_disk) {
    // The default store folder exists, so a disk figure of it could be read.
    fs::create_directory(directory_.path() / "db");
    start({"--transient"});
    node_client client(port_);
    const node_status status = status_of(client);
    EXPECT_FALSE(status.timestamp.empty());
    EXPECT_EQ(status.disk.total, 0u);
    EXPECT_EQ(status.disk.free, 0u);
    EXPECT_EQ(stop(), 0);
}

// Clients keep writing while the node stops: the stop does not wait on them.
TEST_F(keld_node, stops_within_seconds_under_a_write_load) {
    start({"-r", "store"});
    std::atomic<bool> writing{true};
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; writing; ++n) {
                node_client client(port_);
                while (writing && client.put("writer " + std::to_string(w) + " entry " + std::to_string(n), content)) {
                    ++acknowledged;
                    ++n;
                }
            }
        });
    }
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(30);
         acknowledged < 200 && steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(poll_step);
    }
    EXPECT_GE(acknowledged, 200) << process_->log();
    ASSERT_TRUE(process_->signal(SIGTERM));
    EXPECT_EQ(process_->wait_exit(std::chrono::seconds(5)), 0) << "the stop under load took over 5 seconds";
    writing = false;
    for (auto& writer : writers) writer.join();
}

TEST_F(keld_node, node_stop_request_stops_the_node_after_its_delay_once) {
    keld_process& keld = start({"--transient"});
    node_client client(port_);
    const network::reply_result first = client.exchange(chord::chord_request_node_stop{"maintenance"});
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.reply.index(), 14u) << "ok";
    const network::reply_result second = client.exchange(chord::chord_request_node_stop{"again"});
    ASSERT_FALSE(second.error);
    const auto* refused = chord::get_error_reply(&second.reply);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, make_error_code(chord_error::in_progress));

    EXPECT_EQ(keld.wait_exit(), 0);
    EXPECT_TRUE(logged_in_order(keld.log(), {"stop requested for the following reason: maintenance",
                                             "the node will be stopped in 5 seconds",
                                             "stop already in progress, request ignored",
                                             "the node is going down now!", "keldaran daemon stop requested",
                                             "simple node service stopped"}));
}

TEST_F(keld_node, signal_during_the_stop_delay_stops_at_once_and_cancels_the_delay) {
    keld_process& keld = start({"--transient"});
    node_client client(port_);
    ASSERT_EQ(client.exchange(chord::chord_request_node_stop{"maintenance"}).reply.index(), 14u);
    ASSERT_TRUE(keld.signal(SIGINT));
    EXPECT_EQ(keld.wait_exit(), 0);
    const std::string log = keld.log();
    EXPECT_TRUE(logged_in_order(log, {"the node will be stopped in 5 seconds", "keldaran daemon stop requested",
                                      "simple node service stopped"}));
    EXPECT_EQ(log.find("the node is going down now!"), std::string::npos);
}

// An operator who presses Ctrl+C again and again while the node stops: the
// stop signals stay caught to the end, so the stop completes in order.
TEST_F(keld_node, stop_signals_during_the_teardown_do_not_end_the_process) {
    keld_process& keld = start({"--transient"});
    ASSERT_TRUE(keld.signal(SIGTERM));
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(30);
         keld.signal(SIGINT) && steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(keld.wait_exit(), 0);
    EXPECT_TRUE(logged_in_order(keld.log(), {"keldaran daemon stop requested", "simple node service stopped",
                                             "asynchronous logger scheduled task service stopped"}));
}

// SIGABRT sent from outside: the handler only flags it, the main thread
// stops the node in order, and the process ends with -3.
TEST_F(keld_node, an_abort_signal_from_outside_stops_the_node_in_order) {
    keld_process& keld = start({"--transient"});
    ASSERT_TRUE(keld.signal(SIGABRT));
    EXPECT_EQ(keld.wait_exit(std::chrono::seconds(30)), 253);
    EXPECT_TRUE(logged_in_order(keld.log(), {"an error caused the application to abort",
                                             "simple node service stopped"}));
}

// The stop word that ends the process through the terminate handler: the
// abort path flags the stop, the main thread logs it, and the process ends
// with -3 however far the stop got.
TEST_F(keld_node, abort_ends_the_process_with_minus_three) {
    keld_process& keld = start({"--transient"});
    {
        node_client client(port_);
        client.exchange(chord::chord_request_node_stop{chord::stop_words().terminate});
    }
    EXPECT_EQ(keld.wait_exit(), 253);
    EXPECT_TRUE(logged_in_order(keld.log(), {"call to terminate requested. stand by.", "terminate handler called",
                                             "an error caused the application to abort"}));
}

}  // namespace
}  // namespace kel
