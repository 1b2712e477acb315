// What a node answers from the moment it comes back: persistent keld
// processes, readers through every node from before the change on, each
// answer judged against the last acknowledged write. A node restarted on the
// store it had before removals or updates, nodes joining next to each other
// in one arc, and a node paused (SIGSTOP) past the ring's failure detection
// while writes go on must never answer old content, a removed entry or "not
// found" for an acknowledged entry; "try again later" is allowed, but a
// paused node must not keep answering it once it runs again.
#include "api/testing/library_environment.hpp"
#include "core/interval.hpp"
#include "core/testing/alias_id.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <algorithm>
#include <csignal>

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t entry_count = 1000;
// How long the readers go on once the ring has formed again: the pulls of
// what came back end within this under the sanitizers.
constexpr seconds watch_after_ring{15};
// Long enough for a quiet ring's passes to come 20 s and more apart.
constexpr seconds quiet_ring_for{75};
// A resumed node's pass starts at once and its pulls end within a few
// seconds; the rest is margin for a loaded machine.
constexpr std::chrono::milliseconds resumed_answer_bound{10000};

class cluster_comeback : public keld_cluster {
protected:
    cluster_comeback(std::size_t size, int factor, std::vector<std::string> ids)
        : keld_cluster(size, factor, std::move(ids)) {}

    // The readers' counts once the ring of every node has formed and
    // watch_after_ring has passed.
    read_counts watch_until_settled(read_watch& readers) {
        EXPECT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of every node";
        std::this_thread::sleep_for(watch_after_ring);
        readers.stop();
        std::cout << "reads: " << readers.total().text() << readers.text()
                  << copies_text(readers.entries(), readers.wrong_entries(), ports_) << std::endl;
        return readers.total();
    }

    // Writes version 0 of every entry through every node.
    void write_first_version(versioned_entries& entries) {
        ASSERT_EQ(write_version(entries, 0, ports_), 0u) << "a write failed";
    }
};

// Five nodes, factor 2, and six with factor 3 whose middle two go down and
// come back together: what they held changed meanwhile, by removals or by
// updates, through the nodes that stayed.
struct restart_case {
    const char* name;
    std::size_t size;
    int factor;
    std::vector<std::size_t> victims;
    int change;  // the version written meanwhile, or versioned_entries::removed
};

class cluster_restart_on_old_store : public cluster_comeback, public ::testing::WithParamInterface<restart_case> {
protected:
    cluster_restart_on_old_store()
        : cluster_comeback(GetParam().size, GetParam().factor, spread_ids(GetParam().size)) {}
};

TEST_P(cluster_restart_on_old_store, answers_nothing_older_than_the_ring_holds) {
    const restart_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries entries("comeback", entry_count);
    ASSERT_NO_FATAL_FAILURE(write_first_version(entries));

    for (const std::size_t victim : c.victims) nodes_[victim]->kill_now();
    const std::vector<std::uint16_t> survivors = ports_without(c.victims);
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(survivors); })) << "no ring over the gap";
    ASSERT_EQ(write_version(entries, c.change, survivors), 0u) << "a change failed";

    read_watch readers(entries, ports_);
    for (const std::size_t victim : c.victims) {
        nodes_[victim] = std::make_unique<keld_process>(
            directory_of(victim, "first"), ports_[victim],
            ring_options(ports_[0], {"--replication", std::to_string(c.factor), "-r", "db", "--id", ids_[victim]}));
    }
    const read_counts counts = watch_until_settled(readers);
    EXPECT_EQ(counts.stale, 0u);
    EXPECT_EQ(counts.removed_present, 0u);
    EXPECT_EQ(counts.not_found, 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, cluster_restart_on_old_store,
                         ::testing::Values(restart_case{"removals_factor_2", 5, 2, {1}, versioned_entries::removed},
                                           restart_case{"updates_factor_3", 6, 3, {2, 3}, 1}),
                         [](const ::testing::TestParamInfo<restart_case>& shown) { return shown.param.name; });

// Removes the entries that `chosen` picks through the node at `port`, from
// the moment it accepts connections, each tried again while the node
// answers "try again later" (18) or does not accept yet, for up to `limit`;
// an acknowledged removal is entered in `entries`. Returns how many were not
// acknowledged.
template <typename Choice>
std::size_t remove_through(versioned_entries& entries, Choice chosen, std::uint16_t port, seconds limit) {
    std::unique_ptr<client_handle> handle;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!chosen(i)) continue;
        const auto deadline = steady_clock::now() + limit;
        kel_error_t status = kel_e_unstable_cluster;
        while (status != 0 && steady_clock::now() < deadline) {
            if (!handle || !handle->connected()) handle = std::make_unique<client_handle>(port);
            status = handle->connected() ? handle->remove(entries.alias(i)) : kel_e_unstable_cluster;
            if (status == kel_e_unstable_cluster) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (status == 0) {
            entries.acknowledge(i, versioned_entries::removed);
        } else {
            ++failed;
        }
    }
    return failed;
}

// Four nodes: node 1 comes back on the store it had before the entries
// were updated through the others, and the entries its store holds are
// removed through it from the moment it listens, while readers ask the
// others: among them its successor, which held its range meanwhile, and,
// with factor 2, its predecessor, whose range it holds copies of. A removal
// it acknowledged must be seen by every node that answers for the entry.
class cluster_removals_through_a_returning_node : public cluster_comeback, public ::testing::WithParamInterface<int> {
protected:
    cluster_removals_through_a_returning_node() : cluster_comeback(4, GetParam(), spread_ids(4)) {}
};

TEST_P(cluster_removals_through_a_returning_node, no_node_answers_an_entry_it_acknowledged_removed) {
    constexpr std::size_t returning = 1;
    const int factor = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ring());
    // What the returning node's store holds: ]p(F); node 1].
    const std::optional<chord::arc> first_holder = ping(ports_[returning + 1 - factor]);
    const std::optional<chord::arc> own = ping(ports_[returning]);
    ASSERT_TRUE(first_holder && own);
    const chord::interval held{first_holder->predecessor.id, own->self.id};
    versioned_entries entries("returning", entry_count / 2);
    ASSERT_NO_FATAL_FAILURE(write_first_version(entries));

    nodes_[returning]->kill_now();
    const std::vector<std::uint16_t> others = ports_without({returning});
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(others); })) << "no ring over the gap";
    // The others now hold the entries at version 1, the returning node's
    // store at version 0.
    ASSERT_EQ(write_version(entries, 1, others), 0u) << "an update failed";

    read_watch readers(entries, others);
    nodes_[returning] = std::make_unique<keld_process>(
        directory_of(returning, "first"), ports_[returning],
        ring_options(ports_[0], {"--replication", std::to_string(factor), "-r", "db", "--id", ids_[returning]}));
    const auto held_there = [&](std::size_t i) { return held.contains(id_of(entries.alias(i))); };
    EXPECT_EQ(remove_through(entries, held_there, ports_[returning], seconds(60)), 0u) << "a removal failed";
    EXPECT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of every node";
    readers.stop();
    const read_counts counts = readers.total();
    std::cout << "reads: " << counts.text() << readers.text() << std::endl;
    // "Not found" is not judged: a read that began before a removal was
    // acknowledged may find it done.
    EXPECT_EQ(counts.removed_present, 0u);
    EXPECT_EQ(counts.stale, 0u);

    // A removal taken for a range the node only held copies of never
    // reaches the owner.
    std::size_t present_once_settled = 0;
    for (const std::uint16_t port : ports_) {
        client_handle reader(port);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries.acknowledged(i) != versioned_entries::removed) continue;
            if (reader.get_once_arrived(entries.alias(i)).rfind("status ", 0) != 0) ++present_once_settled;
        }
    }
    EXPECT_EQ(present_once_settled, 0u);
}

const auto factor_name = [](const ::testing::TestParamInfo<int>& shown) {
    return "factor_" + std::to_string(shown.param);
};
INSTANTIATE_TEST_SUITE_P(factors, cluster_removals_through_a_returning_node, ::testing::Values(2), factor_name);
// With factor 1 the other nodes at times answer the returning node's old
// content (README, what the ring does not do yet): run with
// --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_failing, cluster_removals_through_a_returning_node, ::testing::Values(1),
                         factor_name);

// Four nodes, factor 2: node 1 comes back on the store it had before
// updates and removals while node 2, the successor it joins in front of,
// stands still. Its join waits on the frozen node for seconds, and readers
// ask it from the moment it listens.
class cluster_restart_beside_frozen : public cluster_comeback {
protected:
    cluster_restart_beside_frozen() : cluster_comeback(4, 2, spread_ids(4)) {}
};

TEST_F(cluster_restart_beside_frozen, answers_nothing_from_its_store_before_it_has_joined) {
    constexpr std::size_t restarted = 1;
    constexpr std::size_t frozen = 2;
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries updated("updated", entry_count / 2);
    versioned_entries removed("removed", entry_count / 2);
    ASSERT_NO_FATAL_FAILURE(write_first_version(updated));
    ASSERT_NO_FATAL_FAILURE(write_first_version(removed));

    nodes_[restarted]->kill_now();
    const std::vector<std::uint16_t> survivors = ports_without({restarted});
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(survivors); })) << "no ring over the gap";
    ASSERT_EQ(write_version(updated, 1, survivors), 0u) << "an update failed";
    ASSERT_EQ(write_version(removed, versioned_entries::removed, survivors), 0u) << "a removal failed";

    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    read_watch update_readers(updated, {ports_[restarted]});
    read_watch removal_readers(removed, {ports_[restarted]});
    // A short request time-out, so that the join's first try gives up on
    // the frozen node within seconds and the next one finds the ring that
    // routed around it.
    nodes_[restarted] = std::make_unique<keld_process>(
        directory_of(restarted, "first"), ports_[restarted],
        ring_options(ports_[0], {"--replication", "2", "-r", "db", "--id", ids_[restarted], "--request-timeout", "5"}));
    const bool joined = eventually(seconds(90), [&] {
        const std::optional<chord::arc> arc = ping(ports_[restarted]);
        return arc && arc->successor.id != arc->self.id;
    });
    ASSERT_TRUE(node(frozen).signal(SIGCONT));
    EXPECT_TRUE(joined) << "the restarted node did not join";

    const read_counts updates = watch_until_settled(update_readers);
    removal_readers.stop();
    const read_counts removals = removal_readers.total();
    std::cout << "reads of removed entries: " << removals.text() << std::endl;
    EXPECT_EQ(updates.stale, 0u);
    EXPECT_EQ(updates.not_found, 0u);
    EXPECT_EQ(removals.removed_present, 0u);
    EXPECT_GT(updates.current + removals.current, 0u) << "nothing answered once the ring had settled";
}

// Three nodes at a quarter of the ring each, and three more joining at once
// into the first arc, next to each other.
class cluster_neighbouring_joins : public cluster_comeback {
protected:
    cluster_neighbouring_joins()
        : cluster_comeback(6, 2,
                           {"1000000000000000-0-0-0", "5000000000000000-0-0-0", "a000000000000000-0-0-0",
                            "2000000000000000-0-0-0", "3000000000000000-0-0-0", "4000000000000000-0-0-0"}) {}
};

TEST_F(cluster_neighbouring_joins, joiners_never_answer_not_found_for_an_acknowledged_entry) {
    for (std::size_t i = 0; i < 3; ++i) start(i, directory_of(i, "first"));
    const std::vector<std::uint16_t> first_three = ports_without({3, 4, 5});
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(first_three); })) << "no ring of three";
    versioned_entries entries("neighbours", 2 * entry_count);
    ASSERT_EQ(write_version(entries, 0, first_three), 0u) << "a write failed";

    read_watch readers(entries, ports_);
    for (std::size_t i = 3; i < 6; ++i) {
        nodes_[i] = std::make_unique<keld_process>(
            directory_of(i, "first"), ports_[i],
            ring_options(ports_[0], {"--replication", "2", "-r", "db", "--id", ids_[i]}));
    }
    const read_counts counts = watch_until_settled(readers);
    EXPECT_EQ(counts.not_found, 0u);
    EXPECT_EQ(counts.stale, 0u);
}

// Past the ring's failure detection.
constexpr seconds pause_length{12};
// Past the client's request time-out of a minute.
constexpr seconds held_update_limit{90};

// Four nodes, factor 2, peers given up on after 3 s.
class cluster_pause : public cluster_comeback {
protected:
    cluster_pause() : cluster_comeback(4, 2, spread_ids(4)) {}

    void start_paused_ring() {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            const std::optional<std::uint16_t> peer = i == 0 ? std::nullopt : std::optional<std::uint16_t>(ports_[0]);
            nodes_[i] = std::make_unique<keld_process>(
                directory_of(i, "first"), ports_[i],
                ring_options(peer, {"--replication", "2", "-r", "db", "--id", ids_[i], "--request-timeout", "3"}));
            ASSERT_TRUE(eventually(seconds(60), [&] { return ping(ports_[i]).has_value(); })) << "node " << i;
        }
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of four";
    }
};

// Two writers update the entries through nodes 0 and 1 while node 3 is
// stopped for 12 s, or longer until an entry it holds has been updated
// meanwhile, and after.
TEST_F(cluster_pause, a_resumed_node_answers_no_content_older_than_acknowledged) {
    ASSERT_NO_FATAL_FAILURE(start_paused_ring());
    constexpr std::size_t paused = 3;
    // What the paused node holds: its range and, with factor 2, its
    // predecessor's.
    const std::optional<chord::arc> predecessor = ping(ports_[paused - 1]);
    const std::optional<chord::arc> own = ping(ports_[paused]);
    ASSERT_TRUE(predecessor && own);
    const chord::interval held{predecessor->predecessor.id, own->self.id};
    versioned_entries entries("paused", entry_count / 2);
    ASSERT_EQ(write_version(entries, 0, ports_), 0u) << "a write failed";

    update_load updates(entries, ports_without({2, 3}), 2);
    ASSERT_TRUE(eventually(seconds(60), [&] { return updates.acknowledged() >= 50; })) << "no update went through";
    ASSERT_TRUE(node(paused).signal(SIGSTOP));
    const auto stopped = steady_clock::now();
    std::vector<int> at_pause;
    for (std::size_t i = 0; i < entries.size(); ++i) at_pause.push_back(entries.acknowledged(i));
    // Without such an update the resumed node would hold nothing old. A
    // writer that comes to an entry of the stopped node waits for its
    // request's time-out, a minute, and both may do so at once.
    const bool updated_meanwhile = eventually(held_update_limit, [&] {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (held.contains(id_of(entries.alias(i))) && entries.acknowledged(i) > at_pause[i]) return true;
        }
        return false;
    });
    const auto updated_after = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - stopped);
    std::this_thread::sleep_until(stopped + pause_length);
    ASSERT_TRUE(node(paused).signal(SIGCONT));
    std::cout << "an entry the node holds was updated " << updated_after.count() << " ms into its pause" << std::endl;
    ASSERT_TRUE(updated_meanwhile) << "no entry the node holds was updated while it stood still";

    read_watch readers(entries, ports_);
    const read_counts counts = watch_until_settled(readers);
    updates.stop();
    std::cout << updates.acknowledged() << " updates acknowledged" << std::endl;
    EXPECT_EQ(counts.stale, 0u);
    EXPECT_EQ(counts.removed_present, 0u);
    EXPECT_EQ(counts.not_found, 0u);
}

// A node that stands still in a ring that has long been quiet, where its
// passes have come further and further apart: it must take up its range
// again within seconds of running, not only at its next pass.
TEST_F(cluster_pause, a_node_resumed_in_a_quiet_ring_answers_its_range_again_within_seconds) {
    ASSERT_NO_FATAL_FAILURE(start_paused_ring());
    constexpr std::size_t paused = 3;
    const std::optional<chord::arc> arc = ping(ports_[paused]);
    ASSERT_TRUE(arc.has_value());
    const std::vector<written_entry> entries = make_entries("quiet", 200);
    const auto owned = [&](const written_entry& entry) { return arc->is_responsible_for(id_of(entry.alias)); };
    const auto own = std::find_if(entries.begin(), entries.end(), owned);
    const auto foreign = std::find_if_not(entries.begin(), entries.end(), owned);
    ASSERT_TRUE(own != entries.end() && foreign != entries.end());
    client_handle writer(ports_[0]);
    ASSERT_EQ(put_entry(writer, *own), 0);
    owner_reader direct(seconds(5));
    const auto answers_its_entry = [&] { return direct.read(ports_[paused], own->alias) == own->content; };
    ASSERT_TRUE(eventually(seconds(30), answers_its_entry));

    // Every pass that finds the ring unchanged waits 30% longer for the next.
    std::this_thread::sleep_for(quiet_ring_for);
    // A request outside its range starts a pass at once: the next one is
    // now a whole, long interval away.
    EXPECT_EQ(direct.read(ports_[paused], foreign->alias).rfind("refused", 0), 0u);
    std::this_thread::sleep_for(seconds(2));
    ASSERT_TRUE(node(paused).signal(SIGSTOP));
    std::this_thread::sleep_for(seconds(5));
    ASSERT_TRUE(node(paused).signal(SIGCONT));
    const auto resumed = steady_clock::now();
    ASSERT_TRUE(eventually(seconds(120), answers_its_entry)) << direct.read(ports_[paused], own->alias);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - resumed);
    std::cout << "the resumed node answered its entry again after " << took.count() << " ms" << std::endl;
    EXPECT_LT(took.count(), resumed_answer_bound.count());
}

}  // namespace
}  // namespace kel
