// What a ring keeps of removals: persistent keld processes with a
// replication factor of 2 hold entries that are all removed while the ring
// changes; a node that comes back on the store it had before the removals,
// or copies left behind by a join, must not bring any of them back: once the
// ring has formed again and settled (within a minute), no removed entry may
// read back through any node while it is watched.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

#include <atomic>

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t entry_count = 1000;
// Long enough for many stabilization passes and the range requests after
// them (the nodes stabilize every 50 ms).
constexpr seconds settle_time{60};
constexpr seconds watch_time{30};

class cluster_removal : public keld_cluster {
protected:
    explicit cluster_removal(std::size_t size = 3) : keld_cluster(size) {}

    // Writes the entries through `through` and waits until each reads back.
    void write_all(const std::vector<written_entry>& entries, const std::vector<std::uint16_t>& through) {
        ASSERT_EQ(apply_to_each(entries, through, put_entry).size(), entries.size()) << "a write failed";
        ASSERT_TRUE(lost_after(seconds(60), entries, through).empty()) << "written entries do not read back";
    }

    // Removes the entries through `through` with `remove`; every removal must
    // succeed, and nothing reads back through those nodes afterwards.
    template <typename Removal = decltype(remove_entry)>
    void remove_all(const std::vector<written_entry>& entries, const std::vector<std::uint16_t>& through,
                    Removal remove = remove_entry) {
        ASSERT_EQ(apply_to_each(entries, through, remove).size(), entries.size()) << "a removal failed";
        ASSERT_TRUE(readable_anywhere(entries, through).empty()) << "removed entries read back at once";
    }

    // How many removed entries read back through some node of `ports`: when
    // some still do once the ring had settle_time to settle, those;
    // otherwise the most at one time while the ring is watched.
    std::size_t most_back_while_watched(const std::vector<written_entry>& removed,
                                        const std::vector<std::uint16_t>& ports) {
        std::size_t most = 0;
        if (!eventually(settle_time, [&] { return (most = readable_anywhere(removed, ports).size()) == 0; })) {
            return most;
        }
        const auto end = steady_clock::now() + watch_time;
        while (steady_clock::now() < end) {
            most = std::max(most, readable_anywhere(removed, ports).size());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return most;
    }
};

TEST_F(cluster_removal, a_node_back_on_its_old_store_brings_no_removed_entry_back) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::vector<written_entry> entries = make_entries("restarted", entry_count);
    ASSERT_NO_FATAL_FAILURE(write_all(entries, ports_));

    constexpr std::size_t victim = 1;
    nodes_[victim]->kill_now();
    const std::vector<std::uint16_t> survivors = ports_without({victim});
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(survivors); })) << "no ring over the gap";
    // The victim's successor answers "try again" until the victim's range
    // has arrived there, as after any take-over; it must not wait for the
    // victim to come back.
    const auto removal_once_taken_over = [](client_handle& handle, const written_entry& entry) {
        return once_arrived([&] { return remove_entry(handle, entry); });
    };
    ASSERT_NO_FATAL_FAILURE(remove_all(entries, survivors, removal_once_taken_over));

    start(victim, directory_of(victim, "first"));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "node 1 did not join again";
    const std::size_t back = most_back_while_watched(entries, ports_);
    std::cout << "removed " << entries.size() << ", back at most " << back << std::endl;
    EXPECT_EQ(back, 0u);
}

class cluster_removal_after_join : public cluster_removal {
protected:
    cluster_removal_after_join() : cluster_removal(4) {}

    // Until its range has arrived, a node that has just joined answers
    // "ring unstable" for the entries it has not received yet: such a
    // removal is tried again, for at most a minute, as a client does. The
    // answers to try again and the final "not found" answers are counted.
    kel_error_t remove_once_arrived(client_handle& handle, const written_entry& entry) {
        const kel_error_t status = once_arrived([&] {
            const kel_error_t answer = remove_entry(handle, entry);
            if (answer == kel_e_unstable_cluster) ++unstable_answers_;
            return answer;
        });
        if (status == kel_e_not_found) ++not_found_answers_;
        return status;
    }
    // remove_once_arrived as the operation apply_to_each runs.
    auto removal_once_arrived() {
        return [this](client_handle& handle, const written_entry& entry) { return remove_once_arrived(handle, entry); };
    }

    std::atomic<int> unstable_answers_{0}, not_found_answers_{0};

    // Three nodes that hold the entries, and a fourth that has just joined
    // them: its range is still on its way.
    void join_fourth_after_writing(const std::vector<written_entry>& entries) {
        for (std::size_t i = 0; i < 3; ++i) start(i, directory_of(i, "first"));
        const std::vector<std::uint16_t> first_three = ports_without({3});
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(first_three); })) << "no ring of three";
        ASSERT_NO_FATAL_FAILURE(write_all(entries, first_three));
        start(3, directory_of(3, "first"));
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "node 3 did not join";
    }
};

// Removed at once, while the new node's range is still arriving: no entry
// may be answered "not found", and none may come back once the range has
// moved. (Copies the join left behind may still answer a read for a moment.)
TEST_F(cluster_removal_after_join, a_removal_straight_after_a_join_finds_its_entry) {
    const std::vector<written_entry> entries = make_entries("arriving", entry_count);
    ASSERT_NO_FATAL_FAILURE(join_fourth_after_writing(entries));
    ASSERT_EQ(apply_to_each(entries, ports_, removal_once_arrived()).size(), entries.size()) << "a removal failed";
    EXPECT_EQ(not_found_answers_.load(), 0) << "removals answered \"not found\", even if tried again later";
    std::cout << unstable_answers_.load() << " answers to try again while the range arrived" << std::endl;
    const std::size_t back = most_back_while_watched(entries, ports_);
    std::cout << "removed " << entries.size() << ", back at most " << back << std::endl;
    EXPECT_EQ(back, 0u);
}

TEST_F(cluster_removal_after_join, copies_left_by_a_join_bring_no_removed_entry_back_after_a_kill) {
    // The fourth joins once the others hold the entries, so that the nodes
    // it takes a range from may keep copies of it.
    const std::vector<written_entry> entries = make_entries("joined", entry_count);
    ASSERT_NO_FATAL_FAILURE(join_fourth_after_writing(entries));
    ASSERT_TRUE(lost_after(seconds(60), entries, ports_).empty()) << "entries lost on the join";
    ASSERT_NO_FATAL_FAILURE(remove_all(entries, ports_, removal_once_arrived()));

    constexpr std::size_t victim = 3;
    nodes_[victim]->kill_now();
    const std::vector<std::uint16_t> survivors = ports_without({victim});
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(survivors); })) << "no ring over the gap";
    const std::size_t back = most_back_while_watched(entries, survivors);
    std::cout << "removed " << entries.size() << ", back at most " << back << std::endl;
    EXPECT_EQ(back, 0u);
}

}  // namespace
}  // namespace kel
