// kel::chord::stabilizer, the service "stabilizer": the ring node's thread
// that runs stabilization passes at an adaptive interval. It waits longer
// and longer (1 s, then 30% more after every pass that left the arc as it
// was, up to 5 minutes) while the arc stays the same, and goes back to one
// second as soon as it changes; it stays at one second while part of the
// node's range is still arriving, so that its pull is soon tried again, and
// while strays wait for the ring to settle their owners (node.hpp). A
// failed pass is retried after a random back-off of 2 to 8 seconds. Before
// each pass it checks whether a neighbour that dropped out is reachable
// again; after each pass it checks the neighbours' configurations and, once
// the arc is stable, runs the node's migration and replication step.
//
// Any other thread that meets a sign of a changed ring (a peer that does not
// answer, a request the node had to refuse, a pause of the node's own) asks
// for a pass through a pass_request: the current wait ends at once, so that
// a quiet ring heals within seconds instead of after its long wait. The
// interval itself starts again from one second only when that pass finds
// the arc changed or a range arriving. A request made while a pass runs
// starts the next one a second after it; requests from the stabilizer's own
// thread are ignored, so that a neighbour that stays down does not keep the
// passes going.
//
// The thread ends promptly on stop: the wait and the back-off wake at once,
// and the node raises its stop signal before it stops the stabilizer, which
// ends the pass's sleeps and requests.
#pragma once

#include "core/node_info.hpp"
#include "core/service.hpp"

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

// The wait between passes, shared with the pass requests, which may
// outlive the stabilizer (a completion running after the node is gone).
struct stabilizer_wait {
    std::mutex mutex;  // guards the members below; the mutex of wake
    std::condition_variable wake;
    bool running = false;
    bool pass_requested = false;
    std::chrono::milliseconds interval = min_stabilization_interval;
    std::thread::id pass_thread;  // the stabilizer's thread while it runs
};

// Asks the stabilizer for a pass at once; see above. Cheap, any thread.
class pass_request {
public:
    explicit pass_request(std::shared_ptr<stabilizer_wait> wait) : wait_(std::move(wait)) {}
    void operator()() const;

private:
    std::shared_ptr<stabilizer_wait> wait_;
};

// The came-back check of one slot of `own` (the predecessor's when
// `predecessor_slot`): keeps in `remembered` the closest neighbour seen in
// that slot; when the current one is farther (or the node itself, or
// unset), pings the remembered one and returns whether it answered. A
// successor is reported back only once the current successor names it as
// its predecessor, or does not answer.
bool check_if_back(node& ring, const arc& own, arc& remembered, bool predecessor_slot);

class stabilizer : public service<stabilizer> {
public:
    // REQUIRES: `ring` outlives the stabilizer.
    explicit stabilizer(node& ring);
    ~stabilizer();

    pass_request request_pass() const { return pass_request(wait_); }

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

    // Whether a neighbour that dropped out answers again.
    void check_came_back();
    // False when a neighbour runs with a configuration unfit for this ring.
    bool check_coherence(const arc& own);

    bool running() const;

    node& ring_;
    const std::shared_ptr<stabilizer_wait> wait_;
    arc remembered_;                       // the stabilizer's thread only
    std::unique_ptr<std::thread> thread_;  // touched only by the hooks
};

}  // namespace kel::chord
