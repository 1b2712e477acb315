// The process signals that programs turn into an orderly stop.
//
// Signal handlers here do nothing but what is async-signal-safe: stop
// requests are delivered to a watcher thread, which calls the program's
// callback like any other code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kel {
namespace sys {

// Watches the operator's stop requests: SIGINT (Ctrl+C), SIGQUIT (the break
// key), SIGHUP (the terminal closed) and SIGTERM (shutdown). While it lives,
// these signals no longer end the process; each one calls on_stop with the
// signal's number on the watcher's own thread. on_stop should only record
// the request (set a flag), as it runs concurrently with the program.
class stop_signals {
public:
    using callback = std::function<void(int signal)>;

    // Throws boost::system::system_error when the signals cannot be watched.
    explicit stop_signals(callback on_stop);
    // Stops watching and puts the default actions back.
    ~stop_signals();

    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

private:
    struct watcher;
    std::unique_ptr<watcher> watcher_;
};

// Writes to a closed socket or pipe then fail with EPIPE instead of ending
// the process.
void ignore_broken_pipe() noexcept;

// Handles SIGABRT, raised by std::abort or sent by another process:
// `on_abort` runs in the signal handler and must be async-signal-safe (it
// should only set flags); `grace` later, timed on a thread of its own, the
// process ends with `code` at once, without exit handlers. Meanwhile the
// rest of the program goes on: a signal from outside returns to the thread
// it interrupted, and only a thread of this process that called std::abort,
// which must not return, waits in the handler. Only the first SIGABRT starts
// the grace time. `after_abort`, when given, runs once at the start of the
// grace time on a thread of its own, outside the handler: it may lock and
// log, and the process ends on time even if it blocks. Throws
// std::system_error when the timing thread cannot start.
void install_abort_handler(void (*on_abort)() noexcept, std::chrono::milliseconds grace, int code,
                           void (*after_abort)() = nullptr);

// Sleeps for delay, then ends the process with code at once, without exit
// handlers. Async-signal-safe.
[[noreturn]] void exit_after(std::chrono::milliseconds delay, int code) noexcept;

}  // namespace sys
}  // namespace kel
