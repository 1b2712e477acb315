// Quick rolling restarts of a ring of three persistent nodes with fixed
// identifiers: each node in turn stops on SIGINT and starts again on its
// store, joining through the node after it, and the next node goes as soon as
// the restarted one has joined (it listens and names a successor), or as soon
// as it answers a read of its own range; once the ring is calm again, the
// next round begins. Writers update,
// remove and put again entries through every node and readers read them
// through every node from the first moment; each answer is judged against
// the last acknowledged write. No read may answer old content, a removed
// entry or "not found" for an acknowledged entry, and no node may answer
// "try again later" for longer than a ring takes to settle; afterwards every
// entry reads as acknowledged and has its copies.
//
// Whether a restart goes wrong depends on how the nodes' passes fall: a case
// makes KEL_ROLLING_ROUNDS rounds (2 by default). KEL_ROLLING_REMOVALS sets
// how many entries are put and removed before the restarts of the case with
// removal records behind (20,000 by default), whose listings grow with them.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/lifecycle_load.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <csignal>
#include <cstdlib>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t ring_size = 3;
constexpr std::size_t entry_count = 3000;
constexpr std::size_t writers = 2 * ring_size;
// Every restarted node's range arrives within seconds; the rest is margin
// for a loaded machine. Two minutes is what arrivals that refuse each
// other's listings wait.
constexpr milliseconds try_again_bound{20000};
// Every read was current and every write acknowledged for this long: the
// ring has settled.
constexpr seconds calm_for{3};
// Past the two minutes of arrivals that refuse each other's listings.
constexpr seconds settle_limit{180};

// When the next node goes.
enum class next_goes { once_joined, once_answering };

struct rolling_case {
    const char* name;
    int factor;
    next_goes trigger;
    bool removal_records;
};

std::size_t rolling_rounds() {
    const char* set = std::getenv("KEL_ROLLING_ROUNDS");
    const long value = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : 2;
}

int removal_count() {
    const char* set = std::getenv("KEL_ROLLING_REMOVALS");
    return set != nullptr ? std::atoi(set) : 20'000;
}

class rolling_restart : public keld_cluster, public ::testing::WithParamInterface<rolling_case> {
protected:
    rolling_restart() : keld_cluster(ring_size, GetParam().factor, spread_ids(ring_size)) {}

    // The indices of the entries that node `n` owns.
    std::vector<std::size_t> owned_by(std::size_t n, const versioned_entries& entries) {
        std::vector<std::size_t> result;
        const std::optional<chord::arc> arc = ping(ports_[n]);
        if (!arc) return result;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (arc->is_responsible_for(id_of(entries.alias(i)))) result.push_back(i);
        }
        return result;
    }

    // Whether node `n`, asked as the owner, answers a content of one of
    // `owned`: not 18, not a refusal.
    bool answers_a_read(std::size_t n, const versioned_entries& entries, const std::vector<std::size_t>& owned) {
        owner_reader direct(seconds(5));
        for (std::size_t k = 0; k < owned.size() && k < 20; ++k) {
            if (entries.version_of(owned[k], direct.read(ports_[n], entries.alias(owned[k]))) >= 0) return true;
        }
        return false;
    }

    // Stops node `n` on SIGINT, starts it again on its store joining
    // through the next node, and waits as `trigger` says. A node whose only
    // peer goes away before it has joined gives up and ends: the next node
    // goes once it has joined at least.
    void restart(std::size_t n, next_goes trigger, const versioned_entries& entries,
                 const std::vector<std::size_t>& owned) {
        ASSERT_TRUE(node(n).signal(SIGINT));
        ASSERT_EQ(node(n).wait_exit(seconds(60)), 0) << "node " << n << " did not stop on SIGINT";
        ASSERT_NO_FATAL_FAILURE(start(n, directory_of(n, "first"), (n + 1) % ring_size));
        ASSERT_TRUE(eventually(seconds(60),
                               [&] {
                                   const std::optional<chord::arc> arc = ping(ports_[n]);
                                   return arc && arc->successor.id != arc->self.id;
                               }))
            << "node " << n << " did not join";
        if (trigger == next_goes::once_joined) return;
        ASSERT_TRUE(eventually(settle_limit, [&] { return answers_a_read(n, entries, owned); }))
            << "node " << n << " answers no read of its range";
    }

    // The entries acknowledged present, with their content.
    static std::vector<written_entry> present(const versioned_entries& entries) {
        std::vector<written_entry> result;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const int version = entries.acknowledged(i);
            if (version >= 0) result.push_back({entries.alias(i), entries.content(i, version)});
        }
        return result;
    }
};

TEST_P(rolling_restart, answers_nothing_wrong_and_never_stalls) {
    const rolling_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries entries("rolling", entry_count);
    ASSERT_EQ(write_version(entries, 0, ports_), 0u) << "a write failed";
    if (c.removal_records) {
        const int removals = removal_count();
        const auto removing = steady_clock::now();
        ASSERT_EQ(put_and_remove(ports_[0], "cycled", 0, removals, 8), 0) << "a put or removal failed";
        std::cout << removals << " removals in " << duration_cast<milliseconds>(steady_clock::now() - removing).count()
                  << " ms" << std::endl;
    }
    std::vector<std::vector<std::size_t>> owned;
    for (std::size_t n = 0; n < ring_size; ++n) owned.push_back(owned_by(n, entries));

    read_watch readers(entries, ports_);
    lifecycle_load load(entries, ports_, writers);
    ASSERT_TRUE(eventually(seconds(60), [&] { return load.acknowledged() >= 2 * writers; })) << load.text();
    // Over calm_for, every reader had answers and all of them current, and
    // writes were acknowledged, none failing: a ring whose reads and writes
    // hang is not calm.
    const auto calm_window = [&] {
        std::vector<std::size_t> answered;
        for (std::size_t n = 0; n < ring_size; ++n) answered.push_back(readers.of(n).current);
        const std::size_t written = load.acknowledged();
        const auto from = steady_clock::now();
        std::this_thread::sleep_for(calm_for);
        for (std::size_t n = 0; n < ring_size; ++n) {
            if (readers.of(n).current == answered[n]) return false;
        }
        return load.acknowledged() > written && readers.last_unsettled() < from && load.last_failure() < from;
    };
    const auto ms = [](steady_clock::duration d) { return duration_cast<milliseconds>(d).count(); };
    const std::size_t rounds = rolling_rounds();
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto rolling = steady_clock::now();
        for (std::size_t n = 0; n < ring_size; ++n) ASSERT_NO_FATAL_FAILURE(restart(n, c.trigger, entries, owned[n]));
        const auto restarted = steady_clock::now();
        const bool calm = eventually(settle_limit, [&] { return one_ring(ports_) && calm_window(); });
        std::cout << "round " << round << ": the three restarts took " << ms(restarted - rolling)
                  << " ms; the ring was calm " << ms(steady_clock::now() - calm_for - restarted) << " ms after the last"
                  << std::endl;
        for (std::size_t n = 0; n < ring_size; ++n) {
            ASSERT_TRUE(node(n).running()) << "node " << n << " ended; reads:" << readers.text();
        }
        ASSERT_TRUE(calm) << "no calm ring of every node; " << load.text() << "\nreads:" << readers.text();
    }
    load.stop();
    EXPECT_EQ(load.settle(settle_limit), 0u) << "entries still uncertain: " << load.text();
    EXPECT_TRUE(eventually(settle_limit, [&] { return read_right({&entries}, ports_); }))
        << "some entry still reads wrong";
    readers.stop();
    std::vector<written_entry> short_of = present(entries);
    eventually(seconds(120), [&] { return (short_of = short_of_copies(short_of, ports_, c.factor)).empty(); });

    std::cout << load.text() << "\nreads:" << readers.text() << std::endl;
    expect_no_wrong_answer("reads", readers.total());
    EXPECT_EQ(load.refused_as_existing(), 0u);
    EXPECT_EQ(load.refused_as_missing(), 0u);
    for (std::size_t n = 0; n < ring_size; ++n) {
        EXPECT_LE(readers.of(n).longest_try_again.count(), try_again_bound.count()) << "through node " << n;
    }
    EXPECT_TRUE(short_of.empty()) << short_of.size() << " entries short of their copies, for one "
                                  << short_of.front().alias;
}

const auto case_name = [](const ::testing::TestParamInfo<rolling_case>& shown) { return shown.param.name; };
INSTANTIATE_TEST_SUITE_P(
    cases, rolling_restart,
    ::testing::Values(rolling_case{"factor_2_next_once_answering", 2, next_goes::once_answering, false}),
    case_name);
// Three holders of every entry restarted within seconds of each other at
// times leave writes answering 18 for minutes, and with the next node going
// once the last has joined an update or removal is at times answered "not
// found" for an acknowledged entry (README, what the ring does not do yet):
// run with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_failing, rolling_restart,
    ::testing::Values(rolling_case{"factor_2_next_once_joined", 2, next_goes::once_joined, false},
                      rolling_case{"factor_3_next_once_joined", 3, next_goes::once_joined, false},
                      rolling_case{"factor_3_next_once_answering", 3, next_goes::once_answering, false},
                      rolling_case{"factor_2_next_once_joined_after_removals", 2, next_goes::once_joined, true}),
    case_name);

}  // namespace
}  // namespace kel
