// kel::chord::stop_signal, how a ring node's stop reaches the work its
// threads are doing: the sleeps of a stabilization pass, the stabilizer's
// back-off and every wait for a peer's connection or reply end as soon as
// the node raises its signal, so that stopping the node never waits for a
// request time-out.
//
// A handle on shared state: copies raise and watch the same signal, and a
// completion that runs after its waiter left (an abandoned request) keeps
// the state alive. Any thread may use any member.
#pragma once

#include "network/client/connect_interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kel::chord {

class stop_signal {
public:
    // Wakes every wait below; they stay awake until clear().
    void raise();
    void clear();
    bool raised() const;

    // Raised and cleared with the signal: a thread that watches it
    // (network::interruptible_connects) gives up a connect under way.
    const network::connect_interrupt& connect_interrupt() const { return state_->interrupt; }

    // Sleeps for `duration` unless the signal is or gets raised. Returns
    // false when it was.
    bool sleep_for(std::chrono::milliseconds duration) const;

    // Runs `change` under the signal's mutex, then wakes every wait, so
    // that a wait_until_ready() looking for that change sees it.
    template <typename Change>
    void publish(Change&& change) const {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            change();
        }
        state_->wake.notify_all();
    }

    // Waits until `ready()` (evaluated under the signal's mutex, written
    // through publish()) or the signal is raised; returns ready().
    template <typename Ready>
    bool wait_until_ready(Ready&& ready) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->wake.wait(lock, [&] { return ready() || state_->raised; });
        return ready();
    }

private:
    struct state {
        std::mutex mutex;
        std::condition_variable wake;
        bool raised = false;  // guarded by mutex
        network::connect_interrupt interrupt;
    };

    std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace kel::chord
