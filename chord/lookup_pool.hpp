// kel::chord::lookup_pool, the service "chord lookups": the threads on which
// a ring node answers the requests that wait on peers (a client's successor
// query walks the ring). Several threads, so that a lookup waiting on a peer
// that does not answer (a frozen process) holds up one of them only, not
// every lookup queued behind it.
//
// Stop waits for the lookups under way and runs those still queued on the
// stopping thread, so that none is lost: each answers a session. The node
// raises its stop signal first, which ends their requests at once. A lookup
// may post another: once the stop has begun, that post is refused rather
// than waiting on the stop, which waits on the lookup.
#pragma once

#include "core/service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kel::chord {

class lookup_pool : public service<lookup_pool> {
public:
    static constexpr std::size_t thread_count = 8;

    lookup_pool();
    ~lookup_pool();

    // Queues `lookup` for one of the threads; false, with nothing queued,
    // while the pool does not run or stops.
    bool post(std::function<void()> lookup);

private:
    friend class service<lookup_pool>;
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::system::error_code on_start();
    void on_stop();
    void thread_main();

    boost::asio::io_context io_context_;
    // Not the service's mutex, which a stop holds while it joins the threads.
    std::mutex accepting_mutex_;
    bool accepting_ = false;            // guarded by accepting_mutex_
    std::optional<work_guard> work_;    // touched only by the hooks
    std::vector<std::thread> threads_;  // touched only by the hooks
};

}  // namespace kel::chord
