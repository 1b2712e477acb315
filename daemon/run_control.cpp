/*
 * Takes a node from start to stop on one thread while other threads and the abort handler ask for
 * its end. Requests leave their mark in atomic flags and, outside the handler, wake the condition
 * variable; wait_and_stop reads the flags and stops the node. wake_mutex_ pairs with that wait,
 * and starting_mutex_ lets request_stop reach a node whose start still holds lock_.
 */
#include "daemon/run_control.hpp"

#include "core/log/log.hpp"
#include "core/sys/signals.hpp"
#include "core/version.hpp"

#include <boost/asio/error.hpp>

#include <unistd.h>

namespace kel {

using boost::system::error_code;
using log::log_level;

daemon::daemon(std::chrono::milliseconds poll_interval) : poll_interval_(poll_interval) {}

daemon::~daemon() { cancel_deferred_stop(); }

error_code daemon::run(simple_node& node) {
    if (const error_code error = start(node)) return error;
    wait_and_stop();
    return {};
}

error_code daemon::start(simple_node& node) {
    std::lock_guard<std::mutex> lock(lock_);
    if (node_ != nullptr) return {};
    {
        std::lock_guard<std::mutex> starting(starting_mutex_);
        // request_stop sets the flag before it takes starting_mutex_. Whichever side gets the
        // mutex first, the stop is seen: either this check finds the flag, or request_stop finds
        // starting_ set and abandons the start.
        if (stop_requested_) return boost::asio::error::operation_aborted;
        aborted_ = false;  // left from an earlier run
        starting_ = &node;
    }
    node_ = &node;
    {
        std::lock_guard<std::mutex> wake_lock(wake_mutex_);
        // The end of an earlier run leaves this true, which would turn away the new run's deferred
        // stop.
        deferred_cancelled_ = false;
    }
    const error_code error = node.run();
    {
        std::lock_guard<std::mutex> starting(starting_mutex_);
        starting_ = nullptr;
    }
    if (error) {
        node_ = nullptr;
        return error;
    }
    log::log(log_level::info, boost::format("successfully started keldaran daemon %s build %s pid %u") %
                                  version_text % build_identifier % static_cast<unsigned>(::getpid()));
    return {};
}

void daemon::wait_and_stop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (node_ == nullptr) return;
            if (stop_requested_ || !node_->is_running()) break;
        }
        std::unique_lock<std::mutex> wake_lock(wake_mutex_);
        wake_.wait_for(wake_lock, poll_interval_, [this] { return stop_requested_.load(); });
    }
    if (aborted_) {
        log::log(log_level::panic, boost::format("an error caused the application to abort"));
    } else {
        log::log(log_level::debug, boost::format("keldaran daemon stop requested"));
    }
    log::flush();
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (node_ != nullptr) {
            node_->stop();
            node_ = nullptr;
        }
    }
    cancel_deferred_stop();
    // The run is over: the next start begins without a stop request.
    stop_requested_ = false;
    stop_raised_.clear();
}

void daemon::request_stop() {
    {
        // The flag changes under wake_mutex_ so that this cannot happen between the wait loop's
        // test of it and its sleep, where the notification would be lost until the next poll.
        std::lock_guard<std::mutex> wake_lock(wake_mutex_);
        stop_requested_ = true;
    }
    stop_raised_.raise();
    {
        std::lock_guard<std::mutex> starting(starting_mutex_);
        if (starting_ != nullptr) starting_->abandon_start();
    }
    wake_.notify_all();
}

void daemon::watch_stop_signals() {
    stop_signals_ = std::make_unique<sys::stop_signals>([this](int) { request_stop(); });
}

void daemon::request_abort() noexcept {
    // No lock and no notification in a signal handler: the wait loop sees
    // the flags at its next poll.
    aborted_ = true;
    // Set last, so that a wait loop that sees the stop also sees aborted_ and logs the abort.
    stop_requested_ = true;
}

void daemon::request_deferred_stop() {
    std::lock_guard<std::mutex> wake_lock(wake_mutex_);
    // A thread that has finished stays joinable until cancel_deferred_stop moves it out, so a
    // second request in the same run is dropped even after the delay.
    if (deferred_.joinable() || deferred_cancelled_) return;
    log::log(log_level::warning, boost::format("the node will be stopped in %u seconds") %
                                     deferred_stop_delay.count());
    deferred_ = std::thread(&daemon::deferred_stop_main, this);
}

void daemon::deferred_stop_main() {
    std::unique_lock<std::mutex> wake_lock(wake_mutex_);
    if (wake_.wait_for(wake_lock, deferred_stop_delay, [this] { return deferred_cancelled_; })) return;
    log::log(log_level::panic, boost::format("the node is going down now!"));
    stop_requested_ = true;
    wake_lock.unlock();
    wake_.notify_all();
}

void daemon::cancel_deferred_stop() {
    std::thread waiting;
    {
        std::lock_guard<std::mutex> wake_lock(wake_mutex_);
        deferred_cancelled_ = true;
        // Moved out under the lock but joined after its release: deferred_stop_main needs
        // wake_mutex_ to come back from its wait, so joining while holding it would deadlock.
        waiting = std::move(deferred_);
    }
    wake_.notify_all();
    if (waiting.joinable()) waiting.join();
}

namespace {

std::atomic<daemon*> abort_target{nullptr};

void flag_abort_of_target() noexcept {
    if (daemon* controller = abort_target.load()) controller->request_abort();
}

// Outside the handler: a start under way ends as after a stop signal, and
// the wait loop wakes at once.
void stop_target_after_abort() {
    if (daemon* controller = abort_target.load()) controller->request_stop();
}

}  // namespace

void install_abort_handler(daemon& controller) {
    // Set before the handler is installed, so that an abort finds its controller.
    abort_target = &controller;
    sys::install_abort_handler(&flag_abort_of_target, daemon::deferred_stop_delay, -3, &stop_target_after_abort);
}

}  // namespace kel
