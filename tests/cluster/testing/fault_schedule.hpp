// A seeded schedule of ring changes: the ring's shape (how many nodes, the
// replication factor, fixed identifiers) and episodes of faults that may
// overlap one another and the healing of the last: SIGKILL or SIGINT with a
// restart on the node's store, rolling restarts where the next node goes as
// soon as the previous one listens, pauses (SIGSTOP) around the failure
// detection, joins on an empty store and leaves. The same seed always gives
// the same schedule.
//
// The schedule stays within what the ring owes its clients: every node that
// goes down comes back on its store unless it leaves; a leave comes only
// after the ring has settled, with a replication factor of at least 2 and at
// least three nodes, so that no more than F - 1 nodes are ever lost for good
// at once; the ring keeps at least two nodes and at most five.
#pragma once

#include "tests/cluster/testing/cluster.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kel::testing {

enum class fault {
    kill,       // SIGKILL, then a restart on the store `length` later
    interrupt,  // SIGINT, once ended a restart on the store `length` later
    pause,      // SIGSTOP, SIGCONT `length` later
    join,       // a new node on an empty store
    leave,      // SIGINT, for good
};

// When a step begins: `delay` after its episode begins or, with `after`, after
// the node of that step of the same episode is back (listens again after a
// restart or a join, runs again after a pause).
struct step_start {
    std::optional<std::size_t> after;
    std::chrono::milliseconds delay{0};
};

struct schedule_step {
    fault what;
    std::size_t node;  // the node's slot: its port, identifier and store
    step_start start;
    std::chrono::milliseconds length{0};  // down for (kill, interrupt) or stood still for (pause)
};

struct schedule_episode {
    std::chrono::milliseconds at;  // from the schedule's start
    std::string name;
    bool settle_first = false;  // the ring settles before the episode: every step of before is done
    std::vector<schedule_step> steps;
};

struct fault_schedule {
    std::uint64_t seed = 0;
    std::size_t first_nodes = 0;   // slots 0 .. first_nodes - 1 form the ring; later slots join
    int factor = 1;
    bool spread_ids = false;
    std::vector<std::string> ids;  // one per slot
    std::vector<schedule_episode> episodes;

    std::size_t slots() const { return ids.size(); }
    bool has_episode(const std::string& name) const {
        return std::any_of(episodes.begin(), episodes.end(), [&](const schedule_episode& e) { return e.name == name; });
    }
};

namespace schedule_detail {

using std::chrono::milliseconds;

// What a planned restart or join takes before the node listens and has
// joined, for the plan only: the run waits for the event itself.
constexpr milliseconds restart_estimate{4000};
constexpr std::size_t most_nodes = 5;
constexpr milliseconds planned_length{100000};

class planner {
public:
    explicit planner(std::uint64_t seed) : random_(seed) { schedule_.seed = seed; }

    fault_schedule plan() {
        schedule_.first_nodes = pick(2, most_nodes);
        schedule_.factor = static_cast<int>(pick(1, std::min<std::size_t>(3, schedule_.first_nodes)));
        schedule_.spread_ids = chance(0.5);
        schedule_.ids = schedule_.spread_ids ? spread_ids(schedule_.first_nodes) : std::vector<std::string>{};
        while (schedule_.ids.size() < schedule_.first_nodes) schedule_.ids.push_back(random_id());
        for (std::size_t i = 0; i < schedule_.first_nodes; ++i) members_.push_back(i);
        milliseconds at = milliseconds(between(2000, 6000));
        while (at < planned_length) {
            schedule_episode episode = next_episode();
            episode.at = at;
            at += length_of(episode) + milliseconds(between(0, 10000));
            schedule_.episodes.push_back(std::move(episode));
        }
        return schedule_;
    }

private:
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }
    long between(long low, long high) { return std::uniform_int_distribution<long>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::size_t any_member() { return members_[pick(0, members_.size() - 1)]; }

    std::string random_id() {
        std::ostringstream text;
        text << std::hex << random_() << '-' << random_() << '-' << random_() << '-' << random_();
        return text.str();
    }
    // The leading word of an identifier, which orders the ring.
    std::uint64_t leading_word(std::size_t slot) const {
        return std::stoull(schedule_.ids[slot].substr(0, schedule_.ids[slot].find('-')), nullptr, 16);
    }
    // The member `offset` places after `slot` in ring order (before it when
    // negative).
    std::size_t neighbour(std::size_t slot, int offset) const {
        std::vector<std::size_t> ring = members_;
        std::sort(ring.begin(), ring.end(), [&](std::size_t a, std::size_t b) { return leading_word(a) < leading_word(b); });
        const auto at = static_cast<long>(std::find(ring.begin(), ring.end(), slot) - ring.begin());
        const long size = static_cast<long>(ring.size());
        return ring[static_cast<std::size_t>(((at + offset) % size + size) % size)];
    }
    std::size_t either_neighbour(std::size_t slot) { return neighbour(slot, chance(0.5) ? 1 : -1); }

    static schedule_step at_start(fault what, std::size_t node, long delay, long length = 0) {
        return {what, node, {std::nullopt, milliseconds(delay)}, milliseconds(length)};
    }
    static schedule_step once_back(fault what, std::size_t node, std::size_t after, long delay, long length = 0) {
        return {what, node, {after, milliseconds(delay)}, milliseconds(length)};
    }

    schedule_episode next_episode() {
        struct kind {
            const char* name;
            int weight;
            bool possible;
        };
        const std::size_t size = members_.size();
        const bool can_join = size < most_nodes;
        const std::vector<kind> kinds{
            {"kill and restart", 3, true},
            {"stop and restart", 2, true},
            {"rolling restart", 3, true},
            {"pause", 3, true},
            {"double kill", 2, size >= 3},
            {"pause inside a pull", 2, true},
            {"kill after a pause", 2, true},
            {"kill beside a pause", 2, size >= 3},
            {"join", 2, can_join},
            {"join beside a pause", 1, can_join},
            {"leave", 1, schedule_.factor >= 2 && size >= 3},
        };
        int total = 0;
        for (const kind& k : kinds) total += k.possible ? k.weight : 0;
        int draw = static_cast<int>(between(0, total - 1));
        for (const kind& k : kinds) {
            if (!k.possible) continue;
            if (draw < k.weight) return make(k.name);
            draw -= k.weight;
        }
        return make("pause");
    }

    schedule_episode make(const std::string& name) {
        schedule_episode e{milliseconds(0), name, false, {}};
        const std::size_t x = any_member();
        if (name == "kill and restart") {
            e.steps = {at_start(fault::kill, x, 0, between(0, 8000))};
        } else if (name == "stop and restart") {
            e.steps = {at_start(fault::interrupt, x, 0, between(0, 5000))};
        } else if (name == "rolling restart") {
            // In ring order from x, each node as soon as the one before it
            // listens again (or within half a second).
            const std::size_t count = members_.size() <= 3 ? members_.size() : pick(2, members_.size());
            e.steps.push_back(at_start(fault::interrupt, x, 0));
            for (std::size_t k = 1; k < count; ++k) {
                const long delay = chance(0.5) ? 0 : between(0, 500);
                e.steps.push_back(once_back(fault::interrupt, neighbour(x, static_cast<int>(k)), k - 1, delay));
            }
        } else if (name == "pause") {
            e.steps = {at_start(fault::pause, x, 0, between(1000, 20000))};
        } else if (name == "double kill") {
            const std::size_t y = chance(0.5) ? neighbour(x, 1) : other_than(x);
            e.steps = {at_start(fault::kill, x, 0, between(1000, 8000)),
                       at_start(fault::kill, y, between(0, 3000), between(1000, 8000))};
        } else if (name == "pause inside a pull") {
            const fault down = chance(0.5) ? fault::kill : fault::interrupt;
            e.steps = {at_start(down, x, 0, between(0, 4000)),
                       once_back(fault::pause, either_neighbour(x), 0, between(0, 2000), between(1000, 20000))};
        } else if (name == "kill after a pause") {
            // In a ring of two the killed node leaves the resumed one alone.
            e.steps = {at_start(fault::pause, x, 0, between(3000, 20000)),
                       once_back(fault::kill, either_neighbour(x), 0, between(0, 1500), between(1000, 8000))};
        } else if (name == "kill beside a pause") {
            e.steps = {at_start(fault::kill, x, 0, between(500, 4000)),
                       at_start(fault::pause, neighbour(x, 1), between(0, 1000), between(5000, 15000))};
        } else if (name == "join" || name == "join beside a pause") {
            const std::size_t joining = new_slot();
            e.steps = {at_start(fault::join, joining, 0)};
            if (name != "join") e.steps.push_back(at_start(fault::pause, x, between(0, 2000), between(2000, 12000)));
            members_.push_back(joining);
        } else if (name == "leave") {
            e.settle_first = true;
            e.steps = {at_start(fault::leave, x, 0)};
            members_.erase(std::find(members_.begin(), members_.end(), x));
        }
        return e;
    }

    std::size_t other_than(std::size_t x) {
        std::size_t y = x;
        while (y == x) y = any_member();
        return y;
    }
    std::size_t new_slot() {
        schedule_.ids.push_back(random_id());
        return schedule_.ids.size() - 1;
    }

    // When the episode's last step has ended, by the plan's estimate.
    static milliseconds length_of(const schedule_episode& e) {
        std::vector<milliseconds> ends;
        std::vector<milliseconds> backs;
        for (const schedule_step& s : e.steps) {
            const milliseconds begins = (s.start.after ? backs[*s.start.after] : milliseconds(0)) + s.start.delay;
            const bool restarts = s.what == fault::kill || s.what == fault::interrupt || s.what == fault::join;
            backs.push_back(begins + s.length + (restarts ? restart_estimate : milliseconds(0)));
            ends.push_back(backs.back());
        }
        return *std::max_element(ends.begin(), ends.end());
    }

    std::mt19937_64 random_;
    fault_schedule schedule_;
    std::vector<std::size_t> members_;  // the slots in the ring by the plan
};

inline std::string seconds_text(milliseconds d) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(d.count()) / 1000 << " s";
    return text.str();
}

inline std::string step_text(const schedule_step& s) {
    const std::string node = "node " + std::to_string(s.node);
    switch (s.what) {
        case fault::kill: return "SIGKILL " + node + ", back on its store " + seconds_text(s.length) + " later";
        case fault::interrupt:
            return "SIGINT " + node + ", back on its store " +
                   (s.length.count() == 0 ? std::string("at once") : seconds_text(s.length) + " after it ended");
        case fault::pause: return "SIGSTOP " + node + " for " + seconds_text(s.length);
        case fault::join: return node + " joins on an empty store";
        case fault::leave: return "SIGINT " + node + " for good (it leaves)";
    }
    return "";
}

}  // namespace schedule_detail

inline fault_schedule make_schedule(std::uint64_t seed) { return schedule_detail::planner(seed).plan(); }

// The schedule as readable lines: the ring's shape, then each episode with
// its planned time and each step with when it begins.
inline std::string schedule_text(const fault_schedule& schedule) {
    using schedule_detail::seconds_text;
    std::ostringstream out;
    out << "seed " << schedule.seed << ": a ring of " << schedule.first_nodes << " nodes, replication factor "
        << schedule.factor << ", " << (schedule.spread_ids ? "spread" : "random") << " identifiers\n";
    for (std::size_t slot = 0; slot < schedule.slots(); ++slot) {
        out << "  node " << slot << ": id " << schedule.ids[slot]
            << (slot < schedule.first_nodes ? "" : " (joins later)") << "\n";
    }
    for (const schedule_episode& e : schedule.episodes) {
        out << "  at " << seconds_text(e.at) << ": " << e.name << (e.settle_first ? ", once the ring has settled" : "")
            << "\n";
        for (const schedule_step& s : e.steps) {
            out << "    ";
            if (s.start.after) {
                out << "when node " << e.steps[*s.start.after].node << " is back";
            } else {
                out << "at";
            }
            out << " +" << seconds_text(s.start.delay) << ": " << schedule_detail::step_text(s) << "\n";
        }
    }
    return out.str();
}

}  // namespace kel::testing
