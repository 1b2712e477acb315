// A ring under churn: persistent keld processes with a replication factor
// of 2 take a steady load of writes and removals while nodes join, leave on
// SIGTERM, die on SIGKILL, come back on the store they left and stand still
// (SIGSTOP) past the ring's failure detection, one change after the other.
// Each change waits until the ring has formed again and every acknowledged
// write reads back, so that no two failures come closer than the ring needs
// to heal. Afterwards every acknowledged write reads back through every node
// and no acknowledged removal is undone. Meanwhile a second set of entries is
// updated again and again, and readers through every node count the answers
// older than the last acknowledged update, of which there must be none.
//
// The run here makes one round of changes; KEL_CHURN_ROUNDS=n makes n
// rounds (the README's long run).
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <csignal>
#include <cstdlib>

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t slots = 5;
// Writes between two changes: the load goes on, and the ring has time to
// make the copies that the last change took away.
constexpr std::size_t writes_per_change = 600;

// Longer than the time the node's neighbours take to give up on it.
constexpr std::chrono::seconds pause_length{8};
constexpr std::size_t updated_entries = 200;

enum class change { join_empty, leave, die, return_on_store, pause };

struct step {
    change what;
    std::size_t node;
};

// One round: starts and ends with nodes 0, 1 and 2 running and 3, 4 stopped
// (3 stopped by SIGKILL, with its store).
const std::vector<step> round_steps{
    {change::join_empty, 3}, {change::leave, 1}, {change::join_empty, 4},      {change::die, 2},
    {change::join_empty, 1}, {change::leave, 4}, {change::return_on_store, 2}, {change::pause, 1},
    {change::die, 3},
};

std::size_t rounds() {
    const char* text = std::getenv("KEL_CHURN_ROUNDS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : 1;
}

class cluster_churn : public keld_cluster {
protected:
    cluster_churn() : keld_cluster(slots), running_(slots, false), runs_(slots, 0) {}

    std::vector<std::uint16_t> live_ports() const {
        std::vector<std::uint16_t> result;
        for (std::size_t i = 0; i < slots; ++i) {
            if (running_[i]) result.push_back(ports_[i]);
        }
        return result;
    }

    // A fresh store, or the store of the node's last run.
    void start_node(std::size_t i, bool on_its_store) {
        if (!on_its_store) ++runs_[i];
        const std::optional<std::size_t> peer = first_running();
        start(i, directory_of(i, std::to_string(runs_[i])), peer);
        running_[i] = true;
    }

    std::optional<std::size_t> first_running() const {
        for (std::size_t i = 0; i < slots; ++i) {
            if (running_[i]) return i;
        }
        return std::nullopt;
    }

    void apply(const step& s) {
        switch (s.what) {
            case change::join_empty: return start_node(s.node, false);
            case change::return_on_store: return start_node(s.node, true);
            case change::leave:
                node(s.node).signal(SIGTERM);
                EXPECT_EQ(node(s.node).wait_exit(seconds(60)), 0) << "node " << s.node << " did not stop on SIGTERM";
                break;
            case change::die: node(s.node).kill_now(); break;
            case change::pause:
                EXPECT_TRUE(node(s.node).signal(SIGSTOP));
                std::this_thread::sleep_for(pause_length);
                EXPECT_TRUE(node(s.node).signal(SIGCONT));
                return;
        }
        running_[s.node] = false;
    }

    // The ring is whole and holds every write acknowledged so far, each on
    // its owner and the node after it: the next failure may take either.
    void expect_healed(const write_load& load, const std::string& after) {
        const std::vector<std::uint16_t> live = live_ports();
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live); })) << "no ring after " << after;
        const std::vector<written_entry> missing = lost_after(seconds(120), load.acknowledged(), live);
        ASSERT_TRUE(missing.empty()) << missing.size() << " writes lost after " << after << ", for one "
                                     << missing.front().alias;
        std::vector<written_entry> short_of = load.acknowledged();
        eventually(seconds(240), [&] { return (short_of = short_of_copies(short_of, live, 2)).empty(); });
        ASSERT_TRUE(short_of.empty()) << short_of.size() << " writes without their two copies after " << after
                                      << ", for one " << short_of.front().alias;
        ASSERT_TRUE(load.goes_on(writes_per_change, seconds(120)))
            << "no load after " << after << ": " << load.summary();
    }

    std::vector<bool> running_;
    std::vector<int> runs_;  // the store each node runs on
};

TEST_F(cluster_churn, joins_stops_kills_and_restarts_lose_no_write_and_undo_no_removal) {
    for (std::size_t i = 0; i < 3; ++i) start_node(i, false);
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring of three";
    write_load load(ports_, load_shape{4, std::chrono::milliseconds(100), 3, 20});
    ASSERT_TRUE(load.goes_on(writes_per_change, seconds(60))) << "no writes acknowledged: " << load.summary();
    versioned_entries versions("updated", updated_entries);
    ASSERT_EQ(write_version(versions, 0, live_ports()), 0u) << "a first version failed";
    update_load updates(versions, ports_, 2);
    read_watch readers(versions, ports_);

    const std::size_t round_count = rounds();
    for (std::size_t round = 0; round < round_count; ++round) {
        for (const step& s : round_steps) {
            apply(s);
            const std::string after = "round " + std::to_string(round) + ", step on node " + std::to_string(s.node);
            ASSERT_NO_FATAL_FAILURE(expect_healed(load, after));
        }
    }
    load.stop();
    updates.stop();
    readers.stop();

    const std::vector<std::uint16_t> live = live_ports();
    const std::vector<written_entry> acknowledged = load.acknowledged();
    const std::vector<written_entry> removed = load.removed();
    const std::vector<written_entry> missing = lost_after(seconds(120), acknowledged, live);
    const std::vector<written_entry> back = readable_anywhere(removed, live);
    std::cout << "acknowledged writes kept " << acknowledged.size() << ", missing " << missing.size()
              << "; acknowledged removals " << removed.size() << ", back " << back.size() << " (" << load.summary()
              << ")" << std::endl;
    const read_counts reads = readers.total();
    std::cout << updates.acknowledged() << " updates acknowledged; reads of them: " << reads.text() << readers.text()
              << std::endl;
    EXPECT_TRUE(missing.empty()) << "lost, for one: " << missing.front().alias;
    EXPECT_TRUE(back.empty()) << "back, for one: " << back.front().alias;
    EXPECT_EQ(reads.stale, 0u) << "reads answered content older than the last acknowledged update";
}

}  // namespace
}  // namespace kel
