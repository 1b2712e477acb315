// What a ring keeps through orderly stops: four persistent keld processes
// with a replication factor of 2 take writes as fast as they answer, most of
// them on the nodes that get SIGTERM, two nodes apart, one after the other.
// A node that leaves must not take away the only copy of a write it
// acknowledged: once the two remaining nodes form the ring, every
// acknowledged write reads back through each of them.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

namespace kel {
namespace {

using namespace testing;

class cluster_stop : public keld_cluster {
protected:
    static constexpr std::size_t ring_size = 4;
    static constexpr std::size_t writes_per_phase = 300;

    cluster_stop() : keld_cluster(ring_size) {}

    // The node indexes in ring order, starting at node 0.
    std::vector<std::size_t> ring_order() const {
        std::vector<std::size_t> order{0};
        while (order.size() < ports_.size()) {
            const auto arc = ping(ports_[order.back()]);
            if (!arc) return {};
            const auto next = std::find(ports_.begin(), ports_.end(), arc->successor.endpoint.port());
            if (next == ports_.end()) return {};
            order.push_back(static_cast<std::size_t>(next - ports_.begin()));
        }
        return order;
    }
};

TEST_F(cluster_stop, nodes_stopped_under_write_load_take_no_acknowledged_write_away) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::vector<std::size_t> order = ring_order();
    ASSERT_EQ(order.size(), ring_size);
    // Two nodes apart: each entry keeps a copy on a node that stays.
    const std::vector<std::size_t> leaving{order[1], order[3]};

    // Three of every four writers start on a leaving node.
    const std::uint16_t first = ports_[leaving[0]], second = ports_[leaving[1]];
    write_load load({first, first, first, ports_[order[0]], second, second, second, ports_[order[2]]},
                    load_shape{16, std::chrono::milliseconds(0)});
    ASSERT_TRUE(load.goes_on(writes_per_phase, seconds(60))) << "no writes acknowledged: " << load.summary();

    std::vector<std::size_t> gone;
    for (const std::size_t victim : leaving) {
        node(victim).signal(SIGTERM);
        EXPECT_EQ(node(victim).wait_exit(seconds(60)), 0) << "node " << victim << " did not stop on SIGTERM";
        gone.push_back(victim);
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_without(gone)); }))
            << "no ring without node " << victim;
        EXPECT_TRUE(load.goes_on(writes_per_phase, seconds(60)))
            << "no writes acknowledged without node " << victim << ": " << load.summary();
    }
    load.stop();

    const std::vector<written_entry> acknowledged = load.acknowledged();
    const std::vector<written_entry> missing = lost_after(seconds(120), acknowledged, ports_without(gone));
    std::cout << "acknowledged " << acknowledged.size() << ", read back " << acknowledged.size() - missing.size()
              << ", lost " << missing.size() << " (" << load.summary() << ")" << std::endl;
    EXPECT_TRUE(missing.empty()) << "lost, for one: " << missing.front().alias;
}

// Three nodes, eight writers, one node gets SIGTERM: the writes that reach
// it once its stop has begun are not run there, and their writers hear "try
// again" (18), never a system error of their own (1).
class cluster_stop_of_three : public keld_cluster {
protected:
    cluster_stop_of_three() : keld_cluster(3) {}
};

TEST_F(cluster_stop_of_three, writes_refused_by_a_stopping_node_answer_try_again) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::uint16_t leaving = ports_[1];
    // Half the writers start on the leaving node; a writer that fails goes on
    // through the next node of the list.
    write_load load({leaving, ports_[0], leaving, ports_[2]}, load_shape{8, std::chrono::milliseconds(0)});
    ASSERT_TRUE(load.goes_on(200, seconds(60))) << "no writes acknowledged: " << load.summary();
    node(1).signal(SIGTERM);
    EXPECT_EQ(node(1).wait_exit(seconds(60)), 0) << "node 1 did not stop on SIGTERM";
    EXPECT_TRUE(load.goes_on(200, seconds(120))) << "no writes acknowledged without node 1: " << load.summary();
    load.stop();
    std::cout << load.summary() << "; failed with 1: " << load.failed_with(kel_e_system)
              << ", with 18: " << load.failed_with(kel_e_unstable_cluster) << std::endl;
    EXPECT_EQ(load.failed_with(kel_e_system), 0u);
}

}  // namespace
}  // namespace kel
