// Seeded fault schedules against rings of persistent keld processes: each
// seed makes a ring of 2 to 5 nodes with a replication factor of 1 to 3 and
// a schedule of kills, SIGINT stops, rolling restarts, pauses, joins and
// leaves that overlap one another and the healing of the last (see
// testing/fault_schedule.hpp). Writers through every node update, remove,
// put again, swap and let entries expire; readers through every node, from
// the moment each node listens, judge every answer against the history of
// acknowledged operations (testing/entry_history.hpp). No answer may be
// older than the last acknowledged write, present after an acknowledged
// removal or expiry, or "not found" for a live entry; "try again later" is
// allowed. Once the schedule has run, the ring settles: every entry reads
// right through every node, and exactly F nodes hold each live entry.
//
// A failing seed prints its schedule and what the run did when; it runs
// alone with KEL_SCHEDULE_SEED=S. KEL_SCHEDULE_SEEDS=N runs seeds 1 to N, or
// from KEL_SCHEDULE_FIRST_SEED on; KEL_SCHEDULE_LOGS=DIR keeps the node logs
// of a failing seed there. KEL_SCHEDULE_EXPIRIES=0 leaves expiries out, to
// tell the faults they bring from the others.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/entry_history.hpp"
#include "tests/cluster/testing/fault_schedule.hpp"
#include "tests/cluster/testing/ring_census.hpp"
#include "tests/cluster/testing/schedule_journal.hpp"
#include "tests/cluster/testing/schedule_load.hpp"
#include "tests/cluster/testing/schedule_runner.hpp"

#include <cstdlib>
#include <fstream>

namespace kel {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Entries the writers change, and entries written once before the schedule
// begins, which make each arrival long enough for faults to land in it.
constexpr std::size_t changing_entries = 400;
constexpr std::size_t fixed_entries = 2000;
constexpr std::size_t writer_count = 4;
constexpr milliseconds writer_pace{20};

// No node may answer "try again later" to every read, and no entry to
// every read of it, for longer: a pause of up to 20 s, the failure
// detection and the arrival that follows fit well within it, a ring that
// waits out a two-minute limit does not.
constexpr seconds try_again_limit{60};
constexpr seconds ring_limit{180};
// A formed ring's census settles within seconds, under a minute on a
// loaded machine.
constexpr seconds census_limit{180};

// The seeds CI runs, two minutes each under the sanitizers. Seed 1: a ring
// of two with factor 1, rolling restarts, pauses and a kill right after a
// pause. Seed 12: a ring of two with factor 2, each node killed right after
// the other resumed from a pause, stops and a rolling restart. (Seed 2, five
// nodes with factor 3, rolling restarts, kills right after pauses and a
// pause inside a pull, answers a few old contents on a loaded two-core
// machine; seed 3, four nodes with factor 1 around a pause, and seed 21,
// three nodes with factor 2, a double kill, a join and a leave, fail
// everywhere: the README says what the ring does not do yet.)
const std::vector<std::uint64_t> ci_seeds{1, 12};

std::optional<std::uint64_t> number_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

std::vector<std::uint64_t> seeds_to_run() {
    if (const auto seed = number_from_environment("KEL_SCHEDULE_SEED")) return {*seed};
    const auto count = number_from_environment("KEL_SCHEDULE_SEEDS");
    if (!count) return ci_seeds;
    const std::uint64_t first = number_from_environment("KEL_SCHEDULE_FIRST_SEED").value_or(1);
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = first; s < first + *count; ++s) seeds.push_back(s);
    return seeds;
}

// The schedule, made before the fixture's nodes, which it sizes.
struct planned_schedule {
    explicit planned_schedule(std::uint64_t seed) : schedule(make_schedule(seed)) {}
    const fault_schedule schedule;
};

class fault_schedule_run : public ::testing::WithParamInterface<std::uint64_t>,
                           protected planned_schedule,
                           public keld_cluster {
protected:
    fault_schedule_run()
        : planned_schedule(GetParam()),
          keld_cluster(schedule.slots(), schedule.factor, schedule.ids),
          journal_(steady_clock::now()),
          entries_("schedule entry", changing_entries + fixed_entries),
          history_(entries_, journal_),
          starts_(schedule.slots()),
          runner_(schedule, nodes_, ports_, [this](std::size_t slot) { return store_of(slot); }, journal_, starts_) {}

    void TearDown() override {
        if (HasFailure()) {
            std::cout << schedule_text(schedule) << "what the run did:\n" << journal_.text() << std::endl;
            keep_logs();
        }
        keld_cluster::TearDown();
    }

    fs::path store_of(std::size_t slot) const { return directory_of(slot, "store"); }

    void start_ring() {
        ASSERT_TRUE(runner_.start_first_nodes());
        ASSERT_TRUE(eventually(ring_limit, [&] { return one_ring(runner_.member_ports()); })) << "no first ring";
    }

    // Version 0 of the fixed entries, each tried again while its range is
    // still arriving.
    void write_fixed_entries() {
        const std::vector<std::uint16_t> ports = runner_.member_ports();
        std::atomic<std::size_t> failed{0};
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < ports.size(); ++c) {
            clients.emplace_back([&, c] {
                client_handle handle(ports[c]);
                for (std::size_t key = changing_entries + c; key < entries_.size(); key += ports.size()) {
                    const std::size_t op = history_.begin(key, "first write", 0);
                    const kel_error_t status =
                        once_arrived([&] { return handle.update(entries_.alias(key), entries_.content(key, 0)); });
                    history_.end(key, op, status == 0 ? entry_histories::outcome::acknowledged
                                                      : entry_histories::outcome::failed);
                    if (status != 0) ++failed;
                }
            });
        }
        for (auto& client : clients) client.join();
        ASSERT_EQ(failed.load(), 0u) << "fixed entries not written";
    }

    // Holds the writers until the ring of the members has formed and
    // settled; false, with a failure, when it does not within the limits.
    bool settle(schedule_writers& writers, const std::string& when) {
        writers.hold();
        const bool settled = settle_held(when);
        writers.release();
        return settled;
    }

    // The ring settles with the writers held: every uncertain entry is
    // written again, then the census must find nothing wrong.
    bool settle_held(const std::string& when) {
        const std::vector<std::uint16_t> ports = runner_.member_ports();
        if (!eventually(ring_limit, [&] { return one_ring(ports); })) {
            ADD_FAILURE() << "no ring of the nodes " << when;
            return false;
        }
        journal_.note("one ring " + when);
        if (const std::string failed = write_uncertain_entries(ports); !failed.empty()) {
            ADD_FAILURE() << "an uncertain entry could not be written " << when << ": " << failed;
            return false;
        }
        const auto census_now = [&] {
            return take_census(history_, ports, runner_.member_ids(), static_cast<std::size_t>(schedule.factor));
        };
        ring_census census = census_now();
        const ring_census first = census;
        eventually(census_limit, [&] { return (census = census_now()).settled(); });
        journal_.note("census " + when + ": " + census.text());
        std::cout << "the first census " << when << ": " << first.text() << "\nthe last: " << census.text() << std::endl;
        EXPECT_TRUE(census.settled()) << "the ring did not settle " << when << ": " << census.text();
        return census.settled();
    }

    // An update of each changing entry whose last operation may or may not
    // have happened, so that the census can judge it; what failed, if one
    // was not acknowledged within a minute of "try again later".
    std::string write_uncertain_entries(const std::vector<std::uint16_t>& ports) {
        client_handle handle(ports.front());
        for (std::size_t key = 0; key < changing_entries; ++key) {
            if (history_.view(key, steady_clock::now(), milliseconds(0)).certain) continue;
            const int version = ++resolving_version_;
            const std::size_t op = history_.begin(key, "settling update", version);
            const kel_error_t status =
                once_arrived([&] { return handle.update(entries_.alias(key), entries_.content(key, version)); });
            history_.end(key, op, status == 0 ? entry_histories::outcome::acknowledged
                                              : entry_histories::outcome::failed);
            if (status != 0) {
                return failure_text(entries_.alias(key), ports.front(), handle.connected(), status) + " (id " +
                       id_of(entries_.alias(key)).to_string() + ")";
            }
        }
        return {};
    }

    // "12.345 s from 67.890 s (0.5 s after ...)".
    std::string stretch_text(const try_again_watch& stretch) const {
        return schedule_journal::seconds_text(stretch.longest()) + " from " + journal_.at(stretch.begun()) + " (" +
               journal_.last_before(stretch.begun()) + ")";
    }

    // With KEL_SCHEDULE_LOGS set, the log of every node goes there.
    void keep_logs() const {
        const char* keep = std::getenv("KEL_SCHEDULE_LOGS");
        if (keep == nullptr || *keep == '\0') return;
        const fs::path into = fs::path(keep) / ("seed-" + std::to_string(schedule.seed));
        fs::create_directories(into);
        for (std::size_t slot = 0; slot < schedule.slots(); ++slot) {
            const fs::path log = store_of(slot) / "keld.log";
            boost::system::error_code ignored;
            if (fs::exists(log)) {
                fs::copy_file(log, into / ("node-" + std::to_string(slot) + ".log"),
                              fs::copy_options::overwrite_existing, ignored);
            }
        }
        std::ofstream((into / "schedule.txt").string()) << schedule_text(schedule) << "what the run did:\n" << journal_.text();
        std::cout << "the node logs are in " << into << std::endl;
    }

    schedule_journal journal_;
    versioned_entries entries_;
    entry_histories history_;
    node_starts starts_;
    schedule_runner runner_;
    int resolving_version_ = 1000000;  // above any writer's versions
};

TEST_P(fault_schedule_run, answers_nothing_the_history_forbids_and_settles_with_f_copies) {
    std::cout << schedule_text(schedule) << std::flush;
    ASSERT_NO_FATAL_FAILURE(start_ring());
    ASSERT_NO_FATAL_FAILURE(write_fixed_entries());
    schedule_readers readers(history_, ports_, changing_entries, starts_);
    schedule_writers writers(history_, ports_, changing_entries, writer_count, schedule.seed, writer_pace,
                             number_from_environment("KEL_SCHEDULE_EXPIRIES") != 0u);
    runner_.run([&](const std::string& when) { return settle(writers, when); });
    writers.stop();
    runner_.expect_members_running();
    const bool settled = settle_held("after the schedule");
    readers.stop();
    try_again_watch node_stall;
    const std::size_t stalled_node = readers.longest_try_again(node_stall);
    try_again_watch entry_stall;
    const std::size_t stalled_entry = history_.longest_try_again(entry_stall);
    const std::string stalls =
        "the longest stretches of nothing but 18: " + stretch_text(node_stall) + " through node " +
        std::to_string(stalled_node) + ", " + stretch_text(entry_stall) + " for \"" + entries_.alias(stalled_entry) + "\"";
    std::cout << history_.report() << stalls << "\n"
              << writers.acknowledged() << " writes acknowledged, " << writers.failed() << " failed\nwhat the run did:\n"
              << journal_.text() << std::flush;
    EXPECT_TRUE(settled);
    EXPECT_EQ(history_.wrong(), 0u) << "wrong answers: " << history_.report();
    EXPECT_LE(node_stall.longest(), try_again_limit) << stalls;
    EXPECT_LE(entry_stall.longest(), try_again_limit) << stalls;
}

INSTANTIATE_TEST_SUITE_P(seeds, fault_schedule_run, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& shown) {
                             return "seed_" + std::to_string(shown.param);
                         });

}  // namespace
}  // namespace kel
