// kel::chord::stabilizer, the service "stabilizer": the ring node's thread
// that runs stabilization passes at an adaptive interval. It waits longer
// and longer (1 s, then 30% more after every pass that left the arc as it
// was, up to 5 minutes) while the arc stays the same, and goes back to one
// second as soon as it changes. A failed pass is retried after a random
// back-off of 2 to 8 seconds. Before each pass it checks whether a
// neighbour that dropped out is reachable again; after each pass it checks
// the neighbours' configurations and, once the arc is stable, runs the
// node's migration and replication step.
//
// The thread ends promptly on stop: the wait and the back-off wake at once,
// and the node raises its stop signal before it stops the stabilizer, which
// ends the pass's sleeps and requests.
#pragma once

#include "core/node_info.hpp"
#include "core/service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace kel::chord {

class node;

constexpr std::chrono::milliseconds min_stabilization_interval{1000};
constexpr std::chrono::milliseconds max_stabilization_interval{300000};

// The wait after a pass: the minimum when the pass changed the arc,
// otherwise `current` × 130 / 100 (integer milliseconds), capped at the
// maximum.
std::chrono::milliseconds next_stabilization_interval(std::chrono::milliseconds current, bool arc_changed);

// The back-off after a failed pass: (1000 × k + 1000) ms with k drawn
// uniformly from 1 to 7, in whole seconds (2 to 8).
std::chrono::seconds stabilization_back_off(std::mt19937& engine);

class stabilizer : public service<stabilizer> {
public:
    // REQUIRES: `ring` outlives the stabilizer.
    explicit stabilizer(node& ring);
    ~stabilizer();

private:
    friend class service<stabilizer>;
    boost::system::error_code on_start();
    void on_stop();

    void thread_main();
    // One wait and the passes that follow it.
    void cycle(std::mt19937& engine);
    // Waits the current interval; any wake-up ends the wait.
    void wait();
    // Sleeps `duration`; false when the stabilizer is being stopped.
    bool sleep(std::chrono::milliseconds duration);

    // Whether a neighbour that dropped out answers again; see stabilizer.cpp.
    void check_came_back();
    bool check_if_back(const arc& own, bool predecessor_slot);
    // False when a neighbour runs with a configuration unfit for this ring.
    bool check_coherence(const arc& own);

    node& ring_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;  // guards interval_; the mutex of wake_
    std::condition_variable wake_;
    std::chrono::milliseconds interval_ = min_stabilization_interval;
    arc remembered_;                       // the stabilizer's thread only
    std::unique_ptr<std::thread> thread_;  // touched only by the hooks
};

}  // namespace kel::chord
