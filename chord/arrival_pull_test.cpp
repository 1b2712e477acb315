// The pulls of an arriving node over in-process neighbours: a pull listed
// before a neighbour has taken the node as its own misses what that
// neighbour acknowledges meanwhile, copied past the node or answered for
// the node's range.
#include "chord/node.hpp"
#include "chord/testing/ids.hpp"
#include "chord/testing/in_process_ring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kel::chord {
namespace {

using testing::in_process_ring;
using testing::top_id;

// Node 50 between 10 and 90, factor 2, arriving, its pulls recorded (and
// left unended: the arrival goes on).
struct arriving_between_two : ::testing::Test {
    arriving_between_two() {
        ring.link_correctly();
        node::arrival_hooks hooks;
        hooks.holds_entry = [](const id&) { return false; };
        hooks.pull = [this](const arrival_source& source, const interval&, std::function<void(arrival_outcome)>) {
            sources.push_back(source.asked.at(0).id);
            return boost::system::error_code();
        };
        arriving.set_arrival_hooks(std::move(hooks));
        node_info previous;
        arriving.set_neighbours(after.get_self());
        EXPECT_TRUE(arriving.predecessor_changed(before.get_self(), previous));
        EXPECT_TRUE(arriving.arriving());
    }

    // 90 takes `predecessor` as its predecessor.
    void after_names(const node& predecessor) {
        node_info previous;
        after.invalidate_predecessor(after.predecessor_info());
        EXPECT_TRUE(after.predecessor_changed(predecessor.get_self(), previous));
    }

    in_process_ring ring;
    node& before = ring.add(top_id(10), 2);
    node& arriving = ring.add(top_id(50), 2);
    node& after = ring.add(top_id(90), 2);
    std::vector<id> sources;
};

TEST_F(arriving_between_two, pulls_once_both_neighbours_name_the_node) {
    // As while 50 stood still: 10 copies to 90, and 90 answers for ]10;90].
    before.set_successor(after.get_self());
    after_names(before);
    ASSERT_FALSE(arriving.pull_arriving_range());
    EXPECT_TRUE(sources.empty()) << "neither neighbour has taken the node back";

    node_info previous;
    ASSERT_TRUE(before.successor_changed(arriving.get_self(), previous));
    ASSERT_FALSE(arriving.pull_arriving_range());
    EXPECT_TRUE(sources.empty()) << "the successor still answers for the node's range";

    after_names(arriving);
    before.set_successor(after.get_self());
    ASSERT_FALSE(arriving.pull_arriving_range());
    EXPECT_TRUE(sources.empty()) << "the predecessor still copies its writes past the node";

    ASSERT_TRUE(before.successor_changed(arriving.get_self(), previous));
    ASSERT_FALSE(arriving.pull_arriving_range());
    EXPECT_EQ(sources, (std::vector<id>{top_id(90), top_id(10)}));
}

}  // namespace
}  // namespace kel::chord
