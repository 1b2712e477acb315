// Carries out a fault schedule against persistent keld processes: each
// episode at its planned time, each of its steps in a thread of its own, a
// step that follows another once that step's node is back. Two rules keep
// the run within what the schedule means, whatever the timing: a node is
// acted on by one step at a time (a step waits for the one before), and no
// node goes down or stands still unless another member is up (running,
// listening and joined), so that a restarting node always finds a peer.
// Every signal, start and return goes into the journal.
#pragma once

#include "tests/cluster/testing/fault_schedule.hpp"
#include "tests/cluster/testing/schedule_journal.hpp"
#include "tests/cluster/testing/schedule_load.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

class schedule_runner {
public:
    // A restart that does not listen and join within this has failed.
    static constexpr std::chrono::seconds start_limit{120};
    static constexpr int start_attempts = 5;
    // How long a step waits for the node it acts on, or for the step it
    // follows.
    static constexpr std::chrono::seconds step_limit{300};

    // `nodes` and `ports` hold one element per slot of the schedule;
    // `store_of` names the directory of a slot's store. The runner replaces
    // the elements of `nodes` as it starts nodes; the caller reads them
    // only while no step runs.
    schedule_runner(const fault_schedule& schedule, std::vector<std::unique_ptr<keld_process>>& nodes,
                    const std::vector<std::uint16_t>& ports, std::function<fs::path(std::size_t)> store_of,
                    schedule_journal& journal, node_starts& starts)
        : schedule_(schedule),
          nodes_(nodes),
          ports_(ports),
          store_of_(std::move(store_of)),
          journal_(journal),
          starts_(starts),
          states_(schedule.slots(), state::absent),
          busy_(schedule.slots(), false) {}

    // Starts the ring's first nodes one after the other; false, with a
    // failure, when one does not come up.
    bool start_first_nodes() {
        for (std::size_t slot = 0; slot < schedule_.first_nodes; ++slot) {
            if (bring_up(slot, slot == 0 ? "starts the ring" : "joins", [] {})) continue;
            ADD_FAILURE() << "node " << slot << " did not come up";
            return false;
        }
        return true;
    }

    // Runs every episode at its planned time and returns once every step
    // is done. Before an episode that settles first, every earlier step
    // ends and `settle(when)` runs; when it returns false the episode is
    // left out.
    void run(const std::function<bool(const std::string&)>& settle) {
        const auto begins = steady_clock::now();
        journal_.note("the schedule begins");
        std::vector<std::thread> steps;
        const auto finish_steps = [&] {
            for (auto& step : steps) step.join();
            steps.clear();
        };
        std::vector<std::unique_ptr<episode_backs>> backs;
        for (std::size_t e = 0; e < schedule_.episodes.size(); ++e) {
            const schedule_episode& episode = schedule_.episodes[e];
            const std::string name = "episode " + std::to_string(e + 1);
            std::this_thread::sleep_until(begins + episode.at);
            if (episode.settle_first) {
                finish_steps();
                if (!settle("before " + name)) {
                    journal_.note(name + " left out: the ring did not settle");
                    continue;
                }
            }
            journal_.note(name + ": " + episode.name);
            backs.push_back(std::make_unique<episode_backs>(episode.steps.size()));
            const auto episode_begins = steady_clock::now();
            for (std::size_t s = 0; s < episode.steps.size(); ++s) {
                steps.emplace_back([this, &episode, &b = *backs.back(), s, episode_begins] {
                    run_step(episode, s, b, episode_begins);
                });
            }
        }
        finish_steps();
        journal_.note("the schedule has ended");
    }

    // The slots of the nodes in the ring: started and not left.
    std::vector<std::size_t> members() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::size_t> result;
        for (std::size_t s = 0; s < states_.size(); ++s) {
            if (states_[s] != state::absent && states_[s] != state::gone) result.push_back(s);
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
        for (const std::size_t s : members()) ids.push_back(id_of_slot(s));
        return ids;
    }

    // Every member still runs: none ended on its own (a sanitizer's report
    // ends a node too). REQUIRES: no step runs.
    void expect_members_running() const {
        for (const std::size_t slot : members()) {
            EXPECT_TRUE(nodes_[slot]->running()) << "node " << slot << " ended: " << error_tail(slot);
        }
    }

private:
    enum class state { absent, starting, up, paused, down, gone };

    // When the node of each step of an episode is back.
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
            const bool came = eventually(step_limit, [&] {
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
        const std::string node = "node " + std::to_string(step.node);
        switch (step.what) {
            case fault::kill:
                take_down(step.node, state::down);
                journal_.note("SIGKILL " + node);
                nodes_[step.node]->kill_now();
                std::this_thread::sleep_for(step.length);
                if (!bring_up(step.node, "restarts on its store", back)) ADD_FAILURE() << node << " did not come back";
                break;
            case fault::interrupt:
                take_down(step.node, state::down);
                interrupt(step.node);
                std::this_thread::sleep_for(step.length);
                if (!bring_up(step.node, "restarts on its store", back)) ADD_FAILURE() << node << " did not come back";
                break;
            case fault::pause:
                take_down(step.node, state::paused);
                journal_.note("SIGSTOP " + node);
                nodes_[step.node]->signal(SIGSTOP);
                std::this_thread::sleep_for(step.length);
                nodes_[step.node]->signal(SIGCONT);
                journal_.note("SIGCONT " + node);
                set_state(step.node, state::up);
                back();
                break;
            case fault::join:
                if (!bring_up(step.node, "joins on an empty store", back)) ADD_FAILURE() << node << " did not join";
                break;
            case fault::leave:
                take_down(step.node, state::gone);
                interrupt(step.node);
                break;
        }
        release(step.node);
    }

    // Sends SIGINT and waits for the node to end, as it must on its own.
    void interrupt(std::size_t slot) {
        journal_.note("SIGINT node " + std::to_string(slot));
        nodes_[slot]->signal(SIGINT);
        const int code = nodes_[slot]->wait_exit(std::chrono::seconds(60));
        journal_.note("node " + std::to_string(slot) + " ended with exit code " + std::to_string(code));
        EXPECT_EQ(code, 0) << "node " << slot << " did not end cleanly on SIGINT: " << error_tail(slot);
    }

    std::string error_tail(std::size_t slot) const {
        const std::string text = nodes_[slot]->standard_error();
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    // Starts the node of `slot` on its store, joining through the members
    // that are up, the next in ring order first, and waits until it
    // listens (then calls `listening`) and has joined. A start that ends,
    // as a node does when no peer answers its join, is made again once
    // another member is up.
    template <typename Listening>
    bool bring_up(std::size_t slot, const std::string& how, Listening listening) {
        set_state(slot, state::starting);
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
                return !nodes_[slot]->running() || (arc && (peers.empty() || arc->successor.id != arc->self.id));
            };
            if (!eventually(start_limit, joined)) return false;
            if (nodes_[slot]->running()) {
                journal_.note("node " + std::to_string(slot) + " has joined");
                set_state(slot, state::up);
                return true;
            }
            journal_.note("node " + std::to_string(slot) + " ended before it joined, exit code " +
                          std::to_string(nodes_[slot]->wait_exit(std::chrono::seconds(1))));
        }
        return false;
    }

    void launch(std::size_t slot, const std::vector<std::uint16_t>& peers) {
        std::vector<std::string> options{"--replication", std::to_string(schedule_.factor), "-r", "db", "--id",
                                         schedule_.ids[slot]};
        for (const std::uint16_t peer : peers) {
            options.insert(options.end(), {"--peer", "127.0.0.1:" + std::to_string(peer)});
        }
        auto process = std::make_unique<keld_process>(store_of_(slot), ports_[slot], options);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            nodes_[slot] = std::move(process);
        }
        starts_.started(slot);
    }

    // The ports of the members that are up, the one after `slot` in ring
    // order first.
    std::vector<std::uint16_t> peers_for(std::size_t slot) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::size_t> up;
        for (std::size_t s = 0; s < states_.size(); ++s) {
            if (s != slot && states_[s] == state::up) up.push_back(s);
        }
        // How far clockwise each lies from `slot`.
        std::sort(up.begin(), up.end(), [&](std::size_t a, std::size_t b) {
            return id_of_slot(a) - id_of_slot(slot) < id_of_slot(b) - id_of_slot(slot);
        });
        std::vector<std::uint16_t> ports;
        for (const std::size_t s : up) ports.push_back(ports_[s]);
        return ports;
    }
    std::string peers_text(const std::vector<std::uint16_t>& peers) const {
        std::string text;
        for (const std::uint16_t port : peers) {
            const auto slot = static_cast<std::size_t>(std::find(ports_.begin(), ports_.end(), port) - ports_.begin());
            text += (text.empty() ? " through node " : ", ") + std::to_string(slot);
        }
        return text;
    }
    id id_of_slot(std::size_t slot) const {
        id value;
        id::parse(schedule_.ids[slot], value);
        return value;
    }

    // Takes the node of `slot` for a step, once no other step holds it and,
    // unless it joins, once it is in the ring.
    void claim(std::size_t slot, bool joins) {
        const bool free = eventually(step_limit, [&] {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (busy_[slot] || (states_[slot] == state::absent) != joins) return false;
            busy_[slot] = true;
            return true;
        });
        EXPECT_TRUE(free) << "node " << slot << " stayed busy";
    }
    void release(std::size_t slot) {
        const std::lock_guard<std::mutex> lock(mutex_);
        busy_[slot] = false;
    }

    // Marks the node of `slot` as going to `next` once another member is
    // up.
    void take_down(std::size_t slot, state next) {
        const bool other_up = eventually(step_limit, [&] {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t s = 0; s < states_.size(); ++s) {
                if (s == slot || states_[s] != state::up) continue;
                states_[slot] = next;
                return true;
            }
            return false;
        });
        EXPECT_TRUE(other_up) << "no other node up to take node " << slot << " down";
    }
    void set_state(std::size_t slot, state next) {
        const std::lock_guard<std::mutex> lock(mutex_);
        states_[slot] = next;
    }

    const fault_schedule& schedule_;
    std::vector<std::unique_ptr<keld_process>>& nodes_;  // element i replaced under mutex_, used by the step holding i
    const std::vector<std::uint16_t>& ports_;
    const std::function<fs::path(std::size_t)> store_of_;
    schedule_journal& journal_;
    node_starts& starts_;
    mutable std::mutex mutex_;
    std::vector<state> states_;  // guarded by mutex_
    std::vector<bool> busy_;     // guarded by mutex_: a step holds the node
};

}  // namespace kel::testing
