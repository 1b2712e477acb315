/*
 * Sends real signals to this process or to a child and observes what follows. Stop signals are
 * tested in place, since the watcher catches them, while the abort tests need children because the
 * handler under test ends its process. Flags set from handlers or other threads are atomic and are
 * polled with a time limit.
 */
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
            // Stored before count rises, so whoever sees the new count also sees the matching
            // signal.
            last = signal;
            ++count;
        });
        int expected_count = 0;
        for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
            ASSERT_EQ(kill(getpid(), signal), 0);
            ++expected_count;
            // Waiting before the next signal is sent keeps last from being overwritten before it
            // is checked.
            ASSERT_TRUE(wait_until([&] { return count == expected_count; })) << "signal " << signal;
            EXPECT_EQ(last, signal);
        }
    }
    // The watcher is gone by now, so the default actions must be back.
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) EXPECT_TRUE(has_default_action(signal)) << signal;
}

TEST(ignore_broken_pipe, write_to_a_closed_pipe_fails_with_epipe) {
    ignore_broken_pipe();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With no reader left, the write below would raise SIGPIPE and end the test if it were not
    // ignored.
    close(ends[0]);
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

std::atomic<bool> abort_flagged{false};

void flag_abort() noexcept { abort_flagged = true; }

// std::abort waits in the handler; a SIGABRT from another process returns
// to the interrupted thread, which goes on until the grace time ends the
// process.
TEST(abort_handler, abort_ends_with_the_handlers_exit_code_after_its_grace_time) {
    const int aborted = testing::run_in_child([] {
        install_abort_handler(flag_abort, std::chrono::milliseconds(50), -3);
        std::abort();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(aborted)) << aborted;
    // An exit status keeps only the low eight bits: -3 becomes 256 - 3 = 253.
    EXPECT_EQ(WEXITSTATUS(aborted), 253);

    int went_on[2];
    ASSERT_EQ(pipe(went_on), 0);
    const int signalled = testing::run_in_child([&] {
        close(went_on[0]);
        install_abort_handler(flag_abort, std::chrono::milliseconds(500), -3);
        // The signal must come from another process: the handler compares the sender with its own
        // process and waits for ever when they match.
        if (fork() == 0) {
            kill(getppid(), SIGABRT);
            _exit(0);
        }
        if (!wait_until([] { return abort_flagged.load(); })) return 1;
        if (write(went_on[1], "x", 1) != 1) return 2;
        // Far longer than the grace time of 500 ms, so returning 3 would mean that it did not end
        // the process.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 3;
    });
    // While this copy of the write end is open, the read below would block instead of reporting
    // the end of the pipe if the child wrote nothing.
    close(went_on[1]);
    char byte = 0;
    EXPECT_EQ(read(went_on[0], &byte, 1), 1) << "the signalled thread did not go on";
    close(went_on[0]);
    ASSERT_TRUE(WIFEXITED(signalled)) << signalled;
    EXPECT_EQ(WEXITSTATUS(signalled), 253);
}

}  // namespace
}  // namespace sys
}  // namespace kel
