#include "core/sys/signals.hpp"

#include "core/sys/fault_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <system_error>

#include <semaphore.h>
#include <time.h>
#include <unistd.h>

namespace kel {
namespace sys {

// Asio's signal handler only writes the signal's number to a pipe; the
// watcher thread reads it and runs the callback.
struct stop_signals::watcher {
    boost::asio::io_context io{1};
    boost::asio::signal_set signals{io, SIGINT, SIGQUIT, SIGHUP};
    callback on_stop;
    std::thread thread;

    explicit watcher(callback stop) : on_stop(std::move(stop)) {
        signals.add(SIGTERM);
        wait();
        thread = std::thread([this] {
            const seh_translator_guard guard;
            io.run();
        });
    }

    ~watcher() {
        io.stop();
        thread.join();
    }

    void wait() {
        signals.async_wait([this](const boost::system::error_code& error, int signal) {
            if (error) return;  // cancelled
            on_stop(signal);
            wait();
        });
    }
};

stop_signals::stop_signals(callback on_stop) : watcher_(std::make_unique<watcher>(std::move(on_stop))) {}

stop_signals::~stop_signals() = default;

void ignore_broken_pipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

namespace {

// Set once by install_abort_handler and never destroyed: a SIGABRT may come
// until the process ends.
struct abort_watch {
    void (*on_abort)() noexcept;
    void (*after_abort)();
    std::chrono::milliseconds grace;
    int code;
    sem_t raised;  // posted by the first SIGABRT
};

abort_watch* installed_abort_watch = nullptr;
std::atomic<bool> abort_seen{false};

void on_abort_signal(int, siginfo_t* info, void*) {
    installed_abort_watch->on_abort();
    if (!abort_seen.exchange(true)) sem_post(&installed_abort_watch->raised);
    // std::abort does not return: the aborting thread waits for the end.
    if (info != nullptr && info->si_pid == getpid()) {
        for (;;) pause();
    }
}

}  // namespace

void install_abort_handler(void (*on_abort)() noexcept, std::chrono::milliseconds grace, int code,
                           void (*after_abort)()) {
    auto* watch = new abort_watch{on_abort, after_abort, grace, code, {}};
    sem_init(&watch->raised, 0, 0);
    std::thread([watch] {
        while (sem_wait(&watch->raised) != 0 && errno == EINTR) {
        }
        if (watch->after_abort != nullptr) {
            try {
                std::thread(watch->after_abort).detach();
            } catch (const std::system_error&) {
                // No thread left: the grace time still ends the process.
            }
        }
        exit_after(watch->grace, watch->code);
    }).detach();
    installed_abort_watch = watch;

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = on_abort_signal;
    sigaction(SIGABRT, &action, nullptr);
}

void exit_after(std::chrono::milliseconds delay, int code) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(seconds.count());
    remaining.tv_nsec = static_cast<long>(std::chrono::nanoseconds(delay - seconds).count());
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    _exit(code);
}

}  // namespace sys
}  // namespace kel
