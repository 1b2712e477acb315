// A node that comes back on its store while its peers keep many removal
// records: three persistent nodes, a replication factor of 2, room for 1,000
// entries in memory. Tens of thousands of entries are written and removed,
// whose records every node keeps for a day; then, while one node is down,
// the entries it holds are updated or removed. From the moment the node
// answers again, readers through every node may see "try again later" but
// nothing old, and the last such answer must come within a time that does
// not grow with those records: the pull of the node's range lists them all.
//
// KEL_RETURN_REMOVALS sets the removals (150,000 by default, where a node
// that waits for that pull answered "try again later" for 12 s under the
// sanitizers); the bound is the same for 400,000.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <cstdlib>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// What a return may cost, whatever the removal records: the join and the
// passes until the successor takes the node back (about 3 s under the
// sanitizers), on a machine that runs other tests beside this one.
constexpr seconds return_window_limit{8};

class return_window : public keld_cluster {
protected:
    return_window() : keld_cluster(3, 2, spread_ids(3)) {
        extra_options_ = {"--limiter-max-entries-count", "1000"};
    }
};

// Left out of CI while the bound does not hold (README, what the ring does not
// do yet): run with --gtest_also_run_disabled_tests.
TEST_F(return_window, DISABLED_a_return_costs_no_more_time_with_the_removal_records_of_its_peers) {
    const char* set = std::getenv("KEL_RETURN_REMOVALS");
    const int removals = set != nullptr ? std::atoi(set) : 150'000;
    constexpr std::size_t returning = 2;
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries updated("updated", 300);
    versioned_entries removed("removed", 300);
    ASSERT_EQ(write_version(updated, 0, ports_), 0u) << "a write failed";
    ASSERT_EQ(write_version(removed, 0, ports_), 0u) << "a write failed";

    const auto removing = steady_clock::now();
    ASSERT_EQ(put_and_remove(ports_[0], "cycled", 0, removals, 8), 0) << "a put or removal failed";
    std::cout << removals << " removals in " << duration_cast<milliseconds>(steady_clock::now() - removing).count()
              << " ms" << std::endl;

    nodes_[returning]->kill_now();
    const std::vector<std::uint16_t> live = ports_without({returning});
    ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring(live); })) << "no ring without the node";
    ASSERT_EQ(write_version(updated, 1, live), 0u) << "an update failed";
    ASSERT_EQ(write_version(removed, versioned_entries::removed, live), 0u) << "a removal failed";
    // The node comes back to a ring that has settled without it.
    ASSERT_TRUE(eventually(seconds(120), [&] { return read_right({&updated, &removed}, live); }))
        << "the ring without the node does not read every entry right";

    ASSERT_NO_FATAL_FAILURE(start(returning, directory_of(returning, "first"), 0));
    const auto listening = steady_clock::now();
    read_watch update_readers(updated, ports_);
    read_watch removal_readers(removed, ports_);
    EXPECT_TRUE(eventually(seconds(300), [&] { return read_right({&updated, &removed}, ports_); }))
        << "some entry still reads wrong";
    update_readers.stop();
    removal_readers.stop();
    const auto window = std::max(update_readers.last_unsettled(), removal_readers.last_unsettled()) - listening;
    std::cout << "the last read that was not current came " << duration_cast<milliseconds>(window).count()
              << " ms after the node answered; reads of updated entries:" << update_readers.text()
              << "\nreads of removed entries:" << removal_readers.text() << std::endl;
    expect_no_wrong_answer("updated entries", update_readers.total());
    expect_no_wrong_answer("removed entries", removal_readers.total());
    EXPECT_LE(window, return_window_limit);
}

}  // namespace
}  // namespace kel
