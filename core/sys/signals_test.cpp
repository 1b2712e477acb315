#include "core/sys/signals.hpp"

#include "core/testing/program_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace kel {
namespace sys {
namespace {

// Polls done for up to ten seconds.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool has_default_action(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

TEST(stop_signals, each_stop_signal_calls_back_instead_of_ending_the_process) {
    std::atomic<int> last{0};
    std::atomic<int> count{0};
    {
        const stop_signals watcher([&](int signal) {
            last = signal;
            ++count;
        });
        int expected_count = 0;
        for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
            ASSERT_EQ(kill(getpid(), signal), 0);
            ++expected_count;
            ASSERT_TRUE(wait_until([&] { return count == expected_count; })) << "signal " << signal;
            EXPECT_EQ(last, signal);
        }
    }
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) EXPECT_TRUE(has_default_action(signal)) << signal;
}

TEST(ignore_broken_pipe, write_to_a_closed_pipe_fails_with_epipe) {
    ignore_broken_pipe();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

void end_with_minus_three(int) { exit_after(std::chrono::milliseconds(50), -3); }

TEST(abort_handler, abort_ends_with_the_handlers_exit_code) {
    const int status = testing::run_in_child([] {
        install_abort_handler(end_with_minus_three);
        std::abort();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 253);
}

}  // namespace
}  // namespace sys
}  // namespace kel
