// kel::daemon, the run controller of keld: it starts the node's services,
// keeps the main thread waiting until the node has to stop, and stops it.
//
// Three things end the wait: a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// a node-stop request from a client or peer (five seconds later), and the
// abort signal. All of them only set flags; the stop itself always runs on
// the main thread, in wait_and_stop. The abort path gives that stop five
// seconds, timed on a thread of its own, then ends the process with
// _exit(-3); an abort during the start ends the start as a stop signal does.
//
// A stop signal that comes before the node runs ends the start instead: the
// steps still ahead do not run, and the waits on peers of the step under way
// (the ring configuration's fetch, the ring join) end at once, so that the
// start fails soon rather than after the peers' time-outs.
//
// Lock order: the controller's lock before the node's service mutex. The
// lock is held during the whole start chain, for each check of the wait loop
// and during the final stop; the stop requests never take it.
#pragma once

#include "chord/stop_signal.hpp"
#include "core/sys/signals.hpp"
#include "daemon/simple_node.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kel {

class daemon {
public:
    static constexpr std::chrono::seconds deferred_stop_delay{5};

    // The wait loop notices the node no longer running, and a stop flagged
    // by the abort signal, within `poll_interval`; other stop requests wake
    // it at once.
    explicit daemon(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));
    // Cancels and joins a deferred stop still waiting.
    ~daemon();

    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;

    // start, then, when the node started, wait_and_stop. Returns the start's
    // result. Main thread.
    boost::system::error_code run(simple_node& node);

    // Registers the node and runs the node's service; logs "successfully
    // started keldaran daemon %s build %s pid %u". A node registered already:
    // success, nothing else. After a stop request, operation_aborted without
    // running the node; a stop requested while the node starts makes that
    // start fail. On failure the node is not registered and the start
    // chain's error is returned.
    boost::system::error_code start(simple_node& node);

    // Waits until a stop is requested or the registered node no longer runs,
    // then stops the node, unregisters it and cancels a deferred stop.
    // Returns at once when no node is registered.
    void wait_and_stop();

    // Any thread but a signal handler: stop now, or end the start under way.
    void request_stop();

    // Raised by the first request_stop(): the start-up steps before the
    // node's start end their waits on it.
    const chord::stop_signal& stop_signal() const noexcept { return stop_raised_; }

    // From now on, until the controller is destroyed, each stop signal
    // (SIGINT, SIGTERM, SIGHUP, SIGQUIT) calls request_stop() instead of
    // ending the process: also during the final teardown. Throws
    // boost::system::system_error when the signals cannot be watched.
    void watch_stop_signals();

    // Async-signal-safe: stop now, after a fatal error.
    void request_abort() noexcept;

    // A session's thread, after a node-stop request was accepted: logs "the
    // node will be stopped in 5 seconds" and requests the stop after the
    // delay, unless wait_and_stop or the destructor cancels it first. Only
    // the first request of a run starts the delay.
    void request_deferred_stop();

    bool aborted() const noexcept { return aborted_.load(); }

private:
    void deferred_stop_main();
    void cancel_deferred_stop();

    const std::chrono::milliseconds poll_interval_;

    std::mutex lock_;
    simple_node* node_ = nullptr;  // guarded by lock_

    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> aborted_{false};
    chord::stop_signal stop_raised_;

    // Taken by request_stop() while start() runs the node, which holds lock_.
    std::mutex starting_mutex_;
    simple_node* starting_ = nullptr;  // guarded by starting_mutex_

    std::mutex wake_mutex_;  // guards deferred_cancelled_ and deferred_; pairs with wake_
    std::condition_variable wake_;
    bool deferred_cancelled_ = false;
    std::thread deferred_;

    // Last: destroyed first, before what its watcher's calls reach.
    std::unique_ptr<sys::stop_signals> stop_signals_;
};

// Sends SIGABRT (std::abort, which the terminate handler calls after logging,
// or a signal from outside) to `controller`: the handler only flags the
// abort, a thread of its own then requests the stop (which ends a start
// under way), the main thread stops the node meanwhile, and five seconds after
// the signal the process ends with exit code -3 (_exit) however far the
// stop got. REQUIRES: `controller` lives until the process ends. Throws
// std::system_error when the thread that times the end cannot start.
void install_abort_handler(daemon& controller);

}  // namespace kel
