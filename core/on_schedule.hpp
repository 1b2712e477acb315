// A service owning one thread that calls its task's execute() one interval
// after the start, then one interval after the end of each run, until the
// service is stopped.
//
// The service is named after the task, followed by " scheduled task". A stop
// wakes the thread at once when it waits, and waits for a run in progress to
// end; it must not come from the task itself. Exceptions from the task are
// logged and the thread goes on. The interval is kept within one second and
// one year, so the thread never spins and its deadline cannot overflow.
// Task requirement: a member execute() taking no argument; its result, if
// any, is ignored.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/service.hpp"
#include "core/sys/fault_handler.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace kel {

template <typename Task>
class on_schedule : public service<on_schedule<Task>> {
public:
    static constexpr std::chrono::seconds min_interval{1};
    static constexpr std::chrono::seconds max_interval{365 * 24 * 3600};

    template <typename... TaskArgs>
    on_schedule(const std::string& task_name, std::chrono::seconds interval, TaskArgs&&... task_args)
        : service<on_schedule<Task>>(task_name + " scheduled task"),
          interval_(std::clamp(interval, min_interval, max_interval)),
          task_{std::forward<TaskArgs>(task_args)...} {}

    ~on_schedule() { this->stop(); }

    std::chrono::seconds interval() const noexcept { return interval_; }

private:
    friend class service<on_schedule<Task>>;

    boost::system::error_code on_start();
    void on_stop();

    void thread_main();

    // Waits one interval, then runs the task once. Returns false, without
    // running it, once the service is being stopped.
    bool wait_and_execute();

    const std::chrono::seconds interval_;
    std::mutex task_mutex_;  // guards active_
    std::condition_variable wake_;
    bool active_ = false;
    std::unique_ptr<std::thread> thread_;  // touched only by the hooks
    Task task_;
};

template <typename Task>
boost::system::error_code on_schedule<Task>::on_start() {
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        active_ = true;
    }
    // A thread object held from an earlier run was joined by on_stop().
    thread_.reset(new (std::nothrow) std::thread(&on_schedule::thread_main, this));
    if (!thread_) return out_of_memory_error();
    return {};
}

template <typename Task>
void on_schedule<Task>::on_stop() {
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        active_ = false;
    }
    wake_.notify_all();
    if (!thread_) return;
    thread_->join();
    thread_.reset();
}

template <typename Task>
void on_schedule<Task>::thread_main() {
    const sys::seh_translator_guard guard;
    for (;;) {
        try {
            if (!wait_and_execute()) break;
        } catch (const std::exception& e) {
            log::log(log::log_level::error, this->message("exception caught in %s: %s") % e.what());
        } catch (...) {
            log::log(log::log_level::error, this->message("unknown exception caught in %s"));
        }
    }
    log::log(log::log_level::debug, this->message("exiting %s thread"));
}

template <typename Task>
bool on_schedule<Task>::wait_and_execute() {
    std::unique_lock<std::mutex> lock(task_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    if (wake_.wait_until(lock, deadline, [this] { return !active_; })) return false;
    lock.unlock();
    task_.execute();
    return true;
}

}  // namespace kel
