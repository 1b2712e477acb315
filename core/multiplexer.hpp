// An event loop on a thread of its own.
//
// A multiplexer is a service (named by its owner, followed by
// " multiplexer") that owns an io_context with concurrency hint 1, keeps it
// alive with a work guard while running and runs it on its own thread, so
// the owner's sockets and timers complete there one handler at a time. An
// error or exception out of the loop is logged and the loop runs again. Stop
// ends the thread, then runs on the stopping thread the handlers still
// queued (typically completions of operations the owner cancelled), so that
// none is lost. It may be run again after a stop.
#pragma once

#include "core/service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kel {

// Runs `context` on the calling thread until it runs out of work. A handler
// that throws is logged ("caught exception in <owner>: ...") and the loop
// goes on: one failed completion must not end the thread others wait on.
void run_until_out_of_work(boost::asio::io_context& context, const std::string& owner);

class multiplexer : public service<multiplexer> {
public:
    explicit multiplexer(const std::string& owner_name);
    ~multiplexer();

    // Where the owner creates its sockets, acceptors and timers.
    boost::asio::io_context& io_context() noexcept { return io_context_; }

private:
    friend class service<multiplexer>;
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::system::error_code on_start();
    void on_stop();

    void thread_main();
    // Runs what is still queued once the thread has ended; logs how many ran.
    void run_remaining_handlers();

    boost::asio::io_context io_context_;
    std::optional<work_guard> work_;      // touched only by the hooks
    std::unique_ptr<std::thread> thread_;  // touched only by the hooks
};

}  // namespace kel
