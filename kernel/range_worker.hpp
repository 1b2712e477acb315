// kel::kernel::range_worker<Request>, one thread fed by a bounded queue of
// range requests from peers: the body of the migrator and the replicator.
//
// submit never blocks: a full queue refuses the request with the generic
// error EBUSY, and the peer asks again after its next stabilization pass.
// The thread hands each request to the worker's `work` in queue order. Stop
// lets the request in progress finish and drops those still waiting; it
// never pushes into the queue when the queue may be full, so it cannot hang:
// it aborts the queue, which wakes a thread waiting on an empty queue.
//
// Request requirement: a one-byte member `kind`, 0 for work; the stop's
// wake-up item has `kind` 1 and never reaches `work`.
#pragma once

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/service.hpp"
#include "core/sys/fault_handler.hpp"

#include <boost/system/error_code.hpp>
#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace kel::kernel {

template <typename Request>
class range_worker : public service<range_worker<Request>> {
public:
    static constexpr std::ptrdiff_t queue_capacity = 100;

    using work_function = std::function<void(const Request&)>;

    // `work` runs on the worker's thread, one request at a time.
    range_worker(std::string name, work_function work)
        : service<range_worker<Request>>(std::move(name)), work_(std::move(work)) {}
    ~range_worker() { this->stop(); }

    // Any thread. Queues `request` without waiting: EBUSY when 100 requests
    // wait already or the worker does not run.
    boost::system::error_code submit(const Request& request) {
        if (!running_.load(std::memory_order_acquire) || !queue_.try_push(request)) {
            return make_error_code(boost::system::errc::device_or_resource_busy);
        }
        return {};
    }

private:
    friend class service<range_worker<Request>>;

    boost::system::error_code on_start() {
        queue_.set_capacity(queue_capacity);
        running_.store(true, std::memory_order_release);
        // A thread object of an earlier run was joined by on_stop().
        thread_.reset(new (std::nothrow) std::thread(&range_worker::thread_main, this));
        if (!thread_) return out_of_memory_error();
        return {};
    }

    void on_stop() {
        running_.store(false, std::memory_order_release);
        // The wake-up item reaches a thread that is about to wait; when the
        // queue is full it is not needed, as the next pop returns at once and
        // the thread finds `running_` cleared. The abort wakes a thread that
        // waits already.
        Request wake_up{};
        wake_up.kind = 1;
        queue_.try_push(wake_up);
        queue_.abort();
        if (thread_) {
            thread_->join();
            thread_.reset();
        }
        for (Request dropped; queue_.try_pop(dropped);) {
        }
    }

    void thread_main() {
        const sys::seh_translator_guard guard;
        while (running_.load(std::memory_order_acquire)) {
            Request request;
            try {
                queue_.pop(request);
            } catch (const tbb::user_abort&) {
                break;
            }
            // A stop during the wait drops what the pop returned: with a full
            // queue that is a waiting request, not the wake-up item.
            if (request.kind != 0 || !running_.load(std::memory_order_acquire)) break;
            run_one(request);
        }
        log::log(log::log_level::debug, this->message("exiting %s thread"));
    }

    void run_one(const Request& request) {
        if (!work_) return;
        try {
            work_(request);
        } catch (const std::exception& e) {
            log::log(log::log_level::error, this->message("caught exception in %s: %s") % e.what());
        }
    }

    const work_function work_;
    std::atomic<bool> running_{false};
    tbb::concurrent_bounded_queue<Request> queue_;
    std::unique_ptr<std::thread> thread_;  // touched only by the hooks
};

}  // namespace kel::kernel
