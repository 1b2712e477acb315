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

#include <csignal>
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

// No node may answer "try again later" to every read for longer: a pause
// of up to 20 s, the failure detection and the arrival that follows fit
// well within it, a ring that waits out a two-minute limit does not.
constexpr seconds try_again_limit{60};
// A restart that does not listen and join within this has failed.
constexpr seconds start_limit{120};
constexpr seconds ring_limit{180};
constexpr seconds settle_limit{300};
constexpr int start_attempts = 5;

// The seeds CI runs: together rings of 2 and of 3 to 5 nodes, factors 1, 2
// and 3, rolling restarts, pauses and double failures, in about ten minutes
// under the sanitizers on a loaded two-core machine.
const std::vector<std::uint64_t> ci_seeds{1, 2, 3};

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

enum class node_state { absent, starting, up, paused, down, gone };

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
          states_(schedule.slots(), node_state::absent),
          busy_(schedule.slots(), false) {}

    void TearDown() override {
        if (HasFailure()) {
            std::cout << schedule_text(schedule) << "what the run did:\n" << journal_.text() << std::endl;
            keep_logs();
        }
        keld_cluster::TearDown();
    }

    void start_first_nodes() {
        for (std::size_t slot = 0; slot < schedule.first_nodes; ++slot) {
            ASSERT_TRUE(bring_up(slot, slot == 0 ? "starts the ring" : "joins")) << "node " << slot;
        }
        ASSERT_TRUE(eventually(ring_limit, [&] { return one_ring(member_ports()); })) << "no first ring";
    }

    // Version 0 of the fixed entries, each tried again while its range is
    // still arriving.
    void write_fixed_entries() {
        const std::vector<std::uint16_t> ports = member_ports();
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

    // Runs every episode at its planned time, each step in a thread of its
    // own; returns once every step is done.
    void run_schedule() {
        const auto begins = steady_clock::now();
        journal_.note("the schedule begins");
        std::vector<std::thread> steps;
        const auto finish_steps = [&] {
            for (auto& step : steps) step.join();
            steps.clear();
        };
        for (std::size_t e = 0; e < schedule.episodes.size(); ++e) {
            const schedule_episode& episode = schedule.episodes[e];
            std::this_thread::sleep_until(begins + episode.at);
            if (episode.settle_first) {
                finish_steps();
                if (!settle("before episode " + std::to_string(e + 1))) {
                    journal_.note("episode " + std::to_string(e + 1) + " skipped: the ring did not settle");
                    continue;
                }
            }
            journal_.note("episode " + std::to_string(e + 1) + ": " + episode.name);
            backs_.emplace_back(std::make_unique<episode_backs>(episode.steps.size()));
            episode_backs& backs = *backs_.back();
            const auto episode_begins = steady_clock::now();
            for (std::size_t s = 0; s < episode.steps.size(); ++s) {
                steps.emplace_back([this, &episode, &backs, s, episode_begins] {
                    run_step(episode, s, backs, episode_begins);
                });
            }
        }
        finish_steps();
        journal_.note("the schedule has ended");
    }

    // Holds the writers until the ring of the members has formed and
    // settled; false, with a failure, when it does not within the limits.
    bool settle(const std::string& when) {
        writers_->hold();
        const bool settled = settle_held(when);
        writers_->release();
        return settled;
    }

    // The ring settles with the writers held: every uncertain entry is
    // written again, then the census must find nothing wrong.
    bool settle_held(const std::string& when) {
        const std::vector<std::uint16_t> ports = member_ports();
        if (!eventually(ring_limit, [&] { return one_ring(ports); })) {
            ADD_FAILURE() << "no ring of the nodes " << when;
            return false;
        }
        journal_.note("one ring " + when);
        if (const std::string failed = write_uncertain_entries(ports); !failed.empty()) {
            ADD_FAILURE() << "an uncertain entry could not be written " << when << ": " << failed;
            return false;
        }
        ring_census census = take_census(history_, ports, member_ids(), static_cast<std::size_t>(schedule.factor));
        const ring_census first = census;
        eventually(settle_limit, [&] {
            census = take_census(history_, ports, member_ids(), static_cast<std::size_t>(schedule.factor));
            return census.settled();
        });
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

    // The steps of one episode record when each step's node is back.
    struct episode_backs {
        explicit episode_backs(std::size_t steps) : back_at(steps) {}
        std::mutex mutex;
        std::vector<std::optional<steady_clock::time_point>> back_at;  // guarded by mutex
    };

    void run_step(const schedule_episode& episode, std::size_t index, episode_backs& backs,
                  steady_clock::time_point episode_begins) {
        const schedule_step& step = episode.steps[index];
        steady_clock::time_point begins = episode_begins + step.start.delay;
        if (step.start.after) {
            std::optional<steady_clock::time_point> back;
            const bool came = eventually(settle_limit, [&] {
                const std::lock_guard<std::mutex> lock(backs.mutex);
                return (back = backs.back_at[*step.start.after]).has_value();
            });
            if (!came) {
                ADD_FAILURE() << "node " << episode.steps[*step.start.after].node << " never came back";
                return;
            }
            begins = *back + step.start.delay;
        }
        std::this_thread::sleep_until(begins);
        claim(step.node, step.what == fault::join);
        const auto back = [&] {
            const std::lock_guard<std::mutex> lock(backs.mutex);
            backs.back_at[index] = steady_clock::now();
        };
        switch (step.what) {
            case fault::kill:
                take_down(step.node, node_state::down);
                journal_.note("SIGKILL node " + std::to_string(step.node));
                node(step.node).kill_now();
                std::this_thread::sleep_for(step.length);
                if (bring_up(step.node, "restarts on its store", back)) break;
                ADD_FAILURE() << "node " << step.node << " did not come back";
                break;
            case fault::interrupt:
                take_down(step.node, node_state::down);
                interrupt(step.node);
                std::this_thread::sleep_for(step.length);
                if (bring_up(step.node, "restarts on its store", back)) break;
                ADD_FAILURE() << "node " << step.node << " did not come back";
                break;
            case fault::pause:
                take_down(step.node, node_state::paused);
                journal_.note("SIGSTOP node " + std::to_string(step.node));
                node(step.node).signal(SIGSTOP);
                std::this_thread::sleep_for(step.length);
                node(step.node).signal(SIGCONT);
                journal_.note("SIGCONT node " + std::to_string(step.node));
                set_state(step.node, node_state::up);
                back();
                break;
            case fault::join:
                if (!bring_up(step.node, "joins on an empty store", back)) ADD_FAILURE() << "node " << step.node << " did not join";
                break;
            case fault::leave:
                take_down(step.node, node_state::gone);
                interrupt(step.node);
                break;
        }
        release(step.node);
    }

    // Sends SIGINT and waits for the node to end, as it must on its own.
    void interrupt(std::size_t slot) {
        journal_.note("SIGINT node " + std::to_string(slot));
        node(slot).signal(SIGINT);
        const int code = node(slot).wait_exit(seconds(60));
        journal_.note("node " + std::to_string(slot) + " ended with exit code " + std::to_string(code));
        EXPECT_EQ(code, 0) << "node " << slot << " did not end cleanly on SIGINT: " << error_tail(slot);
    }

    // Every member still runs: none ended on its own (a sanitizer's report
    // ends a node too).
    void expect_members_running() {
        for (const std::size_t slot : members()) {
            EXPECT_TRUE(node(slot).running()) << "node " << slot << " ended: " << error_tail(slot);
        }
    }
    std::string error_tail(std::size_t slot) const {
        const std::string text = nodes_[slot]->standard_error();
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    // Starts the node of `slot` on its store, joining through the members
    // that are up, its successor first, and waits until it listens (then
    // calls `listening`) and has joined. A start that ends, as a node does
    // when no peer answers its join, is made again once another member is up.
    template <typename Listening>
    bool bring_up(std::size_t slot, const std::string& how, Listening listening) {
        set_state(slot, node_state::starting);
        bool listened = false;
        for (int attempt = 1; attempt <= start_attempts; ++attempt) {
            const std::vector<std::uint16_t> peers = peers_for(slot);
            if (slot != 0 && peers.empty()) {
                eventually(start_limit, [&] { return !peers_for(slot).empty(); });
                continue;
            }
            launch(slot, peers);
            journal_.note("node " + std::to_string(slot) + " " + how + peers_text(peers));
            const auto joined = [&] {
                const std::optional<chord::arc> arc = ping(ports_[slot]);
                if (arc && !listened) {
                    listened = true;
                    journal_.note("node " + std::to_string(slot) + " listens");
                    listening();
                }
                return !node(slot).running() || (arc && (peers.empty() || arc->successor.id != arc->self.id));
            };
            if (!eventually(start_limit, joined)) return false;
            if (node(slot).running()) {
                journal_.note("node " + std::to_string(slot) + " has joined");
                set_state(slot, node_state::up);
                return true;
            }
            journal_.note("node " + std::to_string(slot) + " ended before it joined, exit code " +
                          std::to_string(node(slot).wait_exit(seconds(1))));
        }
        return false;
    }
    bool bring_up(std::size_t slot, const std::string& how) {
        return bring_up(slot, how, [] {});
    }

    void launch(std::size_t slot, const std::vector<std::uint16_t>& peers) {
        std::vector<std::string> options{"--replication", std::to_string(schedule.factor), "-r", "db", "--id",
                                         ids_[slot]};
        for (const std::uint16_t peer : peers) options.insert(options.end(), {"--peer", "127.0.0.1:" + std::to_string(peer)});
        auto process = std::make_unique<keld_process>(directory_of(slot, "store"), ports_[slot], options);
        {
            const std::lock_guard<std::mutex> lock(slots_mutex_);
            nodes_[slot] = std::move(process);
        }
        starts_.started(slot);
    }

    // The ports of the members that are up, the one after `slot` in ring
    // order first.
    std::vector<std::uint16_t> peers_for(std::size_t slot) {
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        std::vector<std::size_t> up;
        for (std::size_t s = 0; s < states_.size(); ++s) {
            if (s != slot && states_[s] == node_state::up) up.push_back(s);
        }
        std::sort(up.begin(), up.end(), [&](std::size_t a, std::size_t b) {
            return after(slot, a) < after(slot, b);
        });
        std::vector<std::uint16_t> ports;
        for (const std::size_t s : up) ports.push_back(ports_[s]);
        return ports;
    }
    // How far clockwise `other` lies from `slot`.
    id after(std::size_t slot, std::size_t other) const { return parsed(other) - parsed(slot); }
    std::string peers_text(const std::vector<std::uint16_t>& peers) const {
        std::string text;
        for (const std::uint16_t port : peers) {
            const auto slot = static_cast<std::size_t>(std::find(ports_.begin(), ports_.end(), port) - ports_.begin());
            text += (text.empty() ? " through node " : ", ") + std::to_string(slot);
        }
        return text;
    }

    // Takes the node of `slot` for a step, once no other step holds it and,
    // unless it joins, once it is in the ring.
    void claim(std::size_t slot, bool joins) {
        const bool free = eventually(settle_limit, [&] {
            const std::lock_guard<std::mutex> lock(slots_mutex_);
            if (busy_[slot] || (states_[slot] == node_state::absent) != joins) return false;
            busy_[slot] = true;
            return true;
        });
        EXPECT_TRUE(free) << "node " << slot << " stayed busy";
    }
    void release(std::size_t slot) {
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        busy_[slot] = false;
    }

    // Marks the node of `slot` as going to `state` once another member is
    // up: never are all nodes down or still at once, so that a restarting
    // node always finds a peer.
    void take_down(std::size_t slot, node_state state) {
        const bool other_up = eventually(settle_limit, [&] {
            const std::lock_guard<std::mutex> lock(slots_mutex_);
            for (std::size_t s = 0; s < states_.size(); ++s) {
                if (s == slot || states_[s] != node_state::up) continue;
                states_[slot] = state;
                return true;
            }
            return false;
        });
        EXPECT_TRUE(other_up) << "no other node up to take node " << slot << " down";
    }
    void set_state(std::size_t slot, node_state state) {
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        states_[slot] = state;
    }

    std::vector<std::size_t> members() const {
        const std::lock_guard<std::mutex> lock(slots_mutex_);
        std::vector<std::size_t> result;
        for (std::size_t s = 0; s < states_.size(); ++s) {
            if (states_[s] != node_state::absent && states_[s] != node_state::gone) result.push_back(s);
        }
        return result;
    }
    std::vector<std::uint16_t> member_ports() const {
        std::vector<std::uint16_t> ports;
        for (const std::size_t s : members()) ports.push_back(ports_[s]);
        return ports;
    }
    std::vector<id> member_ids() const {
        std::vector<id> ids;
        for (const std::size_t s : members()) ids.push_back(parsed(s));
        return ids;
    }
    id parsed(std::size_t slot) const {
        id value;
        id::parse(ids_[slot], value);
        return value;
    }

    // With KEL_SCHEDULE_LOGS set, the log of every node goes there.
    void keep_logs() const {
        const char* keep = std::getenv("KEL_SCHEDULE_LOGS");
        if (keep == nullptr || *keep == '\0') return;
        const fs::path into = fs::path(keep) / ("seed-" + std::to_string(schedule.seed));
        fs::create_directories(into);
        for (std::size_t slot = 0; slot < schedule.slots(); ++slot) {
            const fs::path log = directory_of(slot, "store") / "keld.log";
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
    std::unique_ptr<schedule_writers> writers_;
    mutable std::mutex slots_mutex_;
    std::vector<node_state> states_;  // guarded by slots_mutex_
    std::vector<bool> busy_;          // guarded by slots_mutex_: a step holds the node
    std::vector<std::unique_ptr<episode_backs>> backs_;  // of the schedule's thread
    int resolving_version_ = 1000000;  // above any writer's versions
};

TEST_P(fault_schedule_run, answers_nothing_the_history_forbids_and_settles_with_f_copies) {
    std::cout << schedule_text(schedule) << std::flush;
    ASSERT_NO_FATAL_FAILURE(start_first_nodes());
    ASSERT_NO_FATAL_FAILURE(write_fixed_entries());
    schedule_readers readers(history_, ports_, changing_entries, starts_);
    writers_ = std::make_unique<schedule_writers>(history_, ports_, changing_entries, writer_count, schedule.seed,
                                                  writer_pace, number_from_environment("KEL_SCHEDULE_EXPIRIES") != 0u);
    run_schedule();
    writers_->stop();
    expect_members_running();
    const bool settled = settle_held("after the schedule");
    readers.stop();
    const schedule_readers::try_again_stretch stalled = readers.longest_try_again();
    const std::string stall = "the longest stretch of nothing but 18: " + schedule_journal::seconds_text(stalled.length) +
                              " through node " + std::to_string(stalled.slot) + " from " + journal_.at(stalled.begun) +
                              " (" + journal_.last_before(stalled.begun) + ")";
    std::cout << history_.report() << stall << "\n"
              << writers_->acknowledged() << " writes acknowledged, " << writers_->failed()
              << " failed\nwhat the run did:\n" << journal_.text() << std::flush;
    EXPECT_TRUE(settled);
    EXPECT_EQ(history_.wrong(), 0u) << "wrong answers: " << history_.report();
    EXPECT_LE(stalled.length, try_again_limit) << stall;
}

INSTANTIATE_TEST_SUITE_P(seeds, fault_schedule_run, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& shown) {
                             return "seed_" + std::to_string(shown.param);
                         });

}  // namespace
}  // namespace kel
