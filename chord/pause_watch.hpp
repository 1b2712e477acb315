// kel::chord::pause_watch, how a node learns that it stood still: a process
// stopped (SIGSTOP), a machine suspended or a thread starved for seconds.
// Meanwhile its peers may have given up on it, routed around it and taken
// writes it never saw, so on waking it must not answer from its store as if
// it were current.
//
// A beat every second (pause_watch_task, on the node's "pause watch"
// scheduled task) moves a stamp of the monotonic clock; a gap of more than
// pause_limit since the last beat means the node stood still. The beat and
// every client statement look at the gap, so a statement served the moment
// the process runs again already sees it. The node then treats everything
// it holds as arriving (node::check_pause) and restarts the stamp under its
// arc's lock, so that a statement that finds the stamp fresh finds the
// arrival too; it then asks for a stabilization pass at once to pull the
// arrival in, since in a quiet ring its next pass may be minutes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kel::chord {

class node;

class pause_watch {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds beat_interval{1};
    // Well above a beat's delay on a loaded machine, well below the time
    // peers take to give up on a node that does not answer.
    static constexpr std::chrono::seconds pause_limit{3};

    // Watches from `now`.
    void start(clock::time_point now) noexcept { last_.store(now.time_since_epoch().count()); }
    // Sees no pause until started again.
    void stop() noexcept { last_.store(not_watching); }

    bool stood_still(clock::time_point now) const noexcept {
        const clock::rep last = last_.load();
        return last != not_watching && now - clock::time_point(clock::duration(last)) > pause_limit;
    }

    // Moves the stamp to `now` unless the node stood still since the last
    // one (or another thread moved it meanwhile); false then.
    bool beat(clock::time_point now) noexcept {
        clock::rep last = last_.load();
        if (last == not_watching || stood_still(now)) return false;
        return last_.compare_exchange_strong(last, now.time_since_epoch().count());
    }

private:
    static constexpr clock::rep not_watching = 0;
    std::atomic<clock::rep> last_{not_watching};
};

// The task of the "pause watch" scheduled task: one beat.
class pause_watch_task {
public:
    // REQUIRES: `ring` outlives the task.
    explicit pause_watch_task(node& ring) : ring_(ring) {}
    void execute();

private:
    node& ring_;
};

}  // namespace kel::chord
