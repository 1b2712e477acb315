// What a ring keeps through a process crash: three persistent keld
// processes on loopback with a replication factor of 2 take a steady write
// load from several clients while one of them is killed with SIGKILL and
// started again, on an empty store or on the store it left behind (writes
// are not synced). Once the ring is whole again, every write that a client
// saw acknowledged must read back with its content; and every node, still
// under load, stops within 5 seconds of SIGINT. Every wait polls an event
// against a deadline.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t ring_size = 3;
// Acknowledged writes that show the load went on through each phase.
constexpr std::size_t writes_per_phase = 200;

class cluster_fault : public keld_cluster {
protected:
    cluster_fault() : keld_cluster(ring_size) {}

    // The whole scenario: load, a crash of node 1, its restart (on the store
    // it left when `on_its_store`), the read-back and the stop on SIGINT.
    void crash_and_restart(bool on_its_store) {
        ASSERT_NO_FATAL_FAILURE(start_ring());
        write_load load(ports_, load_shape{});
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
        const std::vector<written_entry> missing = lost_after(seconds(120), acknowledged, ports_);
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
};

TEST_F(cluster_fault, a_node_killed_and_restarted_empty_loses_no_acknowledged_write) {
    crash_and_restart(false);
}

TEST_F(cluster_fault, a_node_killed_and_restarted_on_its_store_loses_no_acknowledged_write) {
    crash_and_restart(true);
}

}  // namespace
}  // namespace kel
