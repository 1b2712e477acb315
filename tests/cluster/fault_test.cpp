// What a ring keeps through a process crash: three persistent keld
// processes on loopback with a replication factor of 2 take a steady write
// load from several clients while one of them is killed with SIGKILL and
// started again, on an empty store or on the store it left behind (writes
// are not synced). Once the ring is whole again, every write that a client
// saw acknowledged must read back with its content; and every node, still
// under load, stops within 5 seconds of SIGINT. Every wait polls an event
// against a deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t ring_size = 3;
constexpr int writer_count = 4;
// Each writer's pace: steady, and small enough that the read-back of
// everything written stays short under the sanitizers.
constexpr auto write_interval = std::chrono::milliseconds(10);
// Acknowledged writes that show the load went on through each phase.
constexpr std::size_t writes_per_phase = 200;

struct written_entry {
    std::string alias;
    std::string content;
};

// Clients that put fresh entries at a steady pace, each through its own
// handle, until stopped; a writer whose write fails reconnects through the
// next node. Keeps every write that was acknowledged.
class write_load {
public:
    explicit write_load(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {
        for (int w = 0; w < writer_count; ++w) writers_.emplace_back([this, w] { write(w); });
    }
    ~write_load() { stop(); }
    write_load(const write_load&) = delete;
    write_load& operator=(const write_load&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& writer : writers_) {
            if (writer.joinable()) writer.join();
        }
    }

    std::size_t acknowledged_count() const { return acknowledged_count_; }
    // What a failure of goes_on should say.
    std::string summary() const {
        return std::to_string(acknowledged_count_) + " acknowledged, " + std::to_string(failed_count_) +
               " failed, the last with status " + std::to_string(last_failure_);
    }

    std::vector<written_entry> acknowledged() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return acknowledged_;
    }

    // Whether `count` more writes than now are acknowledged within `limit`.
    bool goes_on(std::size_t count, seconds limit) const {
        const std::size_t target = acknowledged_count_ + count;
        return eventually(limit, [&] { return acknowledged_count_ >= target; });
    }

private:
    void write(int writer) {
        std::size_t next_node = static_cast<std::size_t>(writer);
        auto handle = std::make_unique<client_handle>(ports_[next_node % ports_.size()]);
        auto slot = steady_clock::now();
        for (int i = 0; !stopping_; ++i) {
            // A write slower than the pace delays the next, never bunches them.
            slot = std::max(slot + write_interval, steady_clock::now());
            std::this_thread::sleep_until(slot);
            const std::string alias = "writer " + std::to_string(writer) + " entry " + std::to_string(i);
            const std::string content = "content of " + alias + std::string(64, '.');
            const kel_error_t status = handle->connected() ? handle->put(alias, content) : -1;
            if (status == 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                acknowledged_.push_back({alias, content});
                ++acknowledged_count_;
                continue;
            }
            ++failed_count_;
            last_failure_ = status;
            handle = std::make_unique<client_handle>(ports_[++next_node % ports_.size()]);
        }
    }

    const std::vector<std::uint16_t> ports_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> acknowledged_count_{0};
    std::atomic<std::size_t> failed_count_{0};
    std::atomic<int> last_failure_{0};  // status of the last failed write, -1 for no connection
    mutable std::mutex mutex_;
    std::vector<written_entry> acknowledged_;  // guarded by mutex_
    std::vector<std::thread> writers_;
};

// The entries of `entries` that do not read back with their content, each
// read through one of the nodes at `ports` in turn, the nodes in parallel.
std::vector<written_entry> unreadable(const std::vector<written_entry>& entries,
                                      const std::vector<std::uint16_t>& ports) {
    std::mutex mutex;
    std::vector<written_entry> missing;
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < ports.size(); ++r) {
        readers.emplace_back([&, r] {
            client_handle reader(ports[r]);
            for (std::size_t i = r; i < entries.size(); i += ports.size()) {
                if (reader.connected() && reader.get(entries[i].alias) == entries[i].content) continue;
                const std::lock_guard<std::mutex> lock(mutex);
                missing.push_back(entries[i]);
            }
        });
    }
    for (auto& reader : readers) reader.join();
    return missing;
}

class cluster_fault : public ::testing::Test {
protected:
    cluster_fault() : ports_(distinct_ports(ring_size)) {}

    // A failure shows how each node's log ends.
    void TearDown() override {
        if (!HasFailure()) return;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i]) continue;
            const std::string log = nodes_[i]->log();
            std::size_t from = log.size();
            for (int lines = 0; lines <= 150 && from > 0; ++lines) from = log.rfind('\n', from - 1);
            std::cout << "--- the end of node " << i << "'s log\n"
                      << log.substr(from == std::string::npos ? 0 : from) << std::endl;
        }
    }

    fs::path directory_of(std::size_t node, const std::string& run) const {
        return directory_.path() / ("node" + std::to_string(node) + "-" + run);
    }

    // Starts node `i` in `directory` with a store of its own there, joining
    // through node 0, and waits until it answers.
    void start(std::size_t i, const fs::path& directory) {
        const std::optional<std::uint16_t> peer = i == 0 ? std::nullopt : std::optional<std::uint16_t>(ports_[0]);
        nodes_[i] = std::make_unique<keld_process>(directory, ports_[i],
                                                   ring_options(peer, {"--replication", "2", "-r", "db"}));
        EXPECT_TRUE(eventually(seconds(60), [&] { return ping(ports_[i]).has_value(); })) << "node " << i;
    }

    void start_ring() {
        nodes_.resize(ring_size);
        for (std::size_t i = 0; i < ring_size; ++i) start(i, directory_of(i, "first"));
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of three";
    }

    // The whole scenario: load, a crash of node 1, its restart (on the store
    // it left when `on_its_store`), the read-back and the stop on SIGINT.
    void crash_and_restart(bool on_its_store) {
        ASSERT_NO_FATAL_FAILURE(start_ring());
        write_load load(ports_);
        ASSERT_TRUE(load.goes_on(writes_per_phase, seconds(60))) << "no writes acknowledged: " << load.summary();

        constexpr std::size_t victim = 1;
        nodes_[victim]->kill_now();
        std::vector<std::uint16_t> survivors = ports_;
        survivors.erase(survivors.begin() + victim);
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(survivors); })) << "no ring over the gap";
        EXPECT_TRUE(load.goes_on(writes_per_phase, seconds(60))) << "no writes acknowledged without node 1: " << load.summary();

        start(victim, directory_of(victim, on_its_store ? "first" : "again"));
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "node 1 did not join again";
        EXPECT_TRUE(load.goes_on(writes_per_phase, seconds(60))) << "no writes acknowledged after the restart: " << load.summary();

        // The ring has healed once every write acknowledged so far reads
        // back; whatever still does not by the deadline is lost.
        const std::vector<written_entry> acknowledged = load.acknowledged();
        std::vector<written_entry> missing = acknowledged;
        eventually(seconds(120), [&] { return (missing = unreadable(missing, ports_)).empty(); });
        std::cout << "acknowledged " << acknowledged.size() << ", read back " << acknowledged.size() - missing.size()
                  << ", lost " << missing.size() << " (" << load.summary() << ")" << std::endl;
        EXPECT_TRUE(missing.empty()) << "lost, for one: " << missing.front().alias;

        expect_prompt_stop_under(load);
    }

    // SIGINT to every node while the load goes on: each ends with 0 within
    // 5 seconds.
    void expect_prompt_stop_under(write_load& load) {
        EXPECT_TRUE(load.goes_on(writes_per_phase / 4, seconds(60))) << "no load at the stop: " << load.summary();
        for (auto& node : nodes_) node->signal(SIGINT);
        std::vector<int> exit_codes(nodes_.size(), -1);
        // wait_exit kills a node that has not ended yet: only ended ones are reaped.
        eventually(seconds(5), [&] {
            return std::none_of(nodes_.begin(), nodes_.end(), [](const auto& node) { return node->running(); });
        });
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i]->running()) exit_codes[i] = nodes_[i]->wait_exit(seconds(0));
        }
        load.stop();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            EXPECT_EQ(exit_codes[i], 0) << "node " << i << " did not end with 0 within 5 s of SIGINT; later: "
                                        << nodes_[i]->wait_exit(seconds(30));
        }
    }

    scoped_test_directory directory_;
    const std::vector<std::uint16_t> ports_;
    std::vector<std::unique_ptr<keld_process>> nodes_;
};

TEST_F(cluster_fault, a_node_killed_and_restarted_empty_loses_no_acknowledged_write) {
    crash_and_restart(false);
}

TEST_F(cluster_fault, a_node_killed_and_restarted_on_its_store_loses_no_acknowledged_write) {
    crash_and_restart(true);
}

}  // namespace
}  // namespace kel
