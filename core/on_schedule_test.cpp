/*
 * Runs the scheduler with a scripted task whose state lives in a probe owned by the test. The task
 * reports its progress through the probe's condition variable, and the test waits on the same
 * variable, so it follows real runs instead of sleeping for a guessed time. Runs start at least
 * one second apart because of the lower bound on the interval.
 */
#include "core/on_schedule.hpp"

#include "core/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kel {
namespace {

using log::log_level;
using namespace std::chrono_literals;
using testing::log_capture;

// Shared state of a scripted task: counts runs, can hold a run until
// released, and can throw.
struct task_probe {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts runs that got past the hold, including one that then throws.
    int runs = 0;
    bool running = false;
    bool hold = false;
    bool throw_next = false;

    // Waits (bounded) until `done` holds.
    template <typename Predicate>
    bool wait_for(Predicate done) {
        // The predicate is evaluated with the mutex held, so callers can read the probe's fields
        // in it without locking.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, done);
    }
};

struct probe_task {
    task_probe* probe;

    // Announces the run before waiting on the hold, so a test can act while the run is in
    // progress. The wait releases the mutex, which lets the test clear the hold. The count is
    // raised before the throw, so a failed run is visible to the waiting test too.
    void execute() {
        std::unique_lock<std::mutex> lock(probe->mutex);
        probe->running = true;
        probe->changed.notify_all();
        probe->changed.wait(lock, [this] { return !probe->hold; });
        probe->running = false;
        ++probe->runs;
        probe->changed.notify_all();
        if (probe->throw_next) {
            probe->throw_next = false;
            throw std::runtime_error("task failed");
        }
    }
};

using probe_schedule = on_schedule<probe_task>;

TEST(on_schedule, keeps_the_interval_within_bounds) {
    task_probe probe;
    // These schedules are never started; the constructor alone applies the bounds.
    EXPECT_EQ(1s, probe_schedule("t", 0s, &probe).interval());
    EXPECT_EQ(1s, probe_schedule("t", -5s, &probe).interval());
    EXPECT_EQ(probe_schedule::max_interval, probe_schedule("t", std::chrono::seconds::max(), &probe).interval());
    EXPECT_EQ(120s, probe_schedule("t", 120s, &probe).interval());
}

TEST(on_schedule, stop_during_the_wait_ends_the_thread_without_a_run) {
    log_capture capture;
    task_probe probe;
    probe_schedule schedule("idle", std::chrono::hours(1), &probe);
    ASSERT_FALSE(schedule.run());
    schedule.stop();
    // The stop has joined the thread, so the count can be read without the mutex.
    EXPECT_EQ(0, probe.runs);
    EXPECT_TRUE(capture.contains(log_level::debug, "exiting idle scheduled task thread"));
}

TEST(on_schedule, stop_during_a_run_waits_for_it_and_runs_no_more) {
    task_probe probe;
    probe.hold = true;
    probe_schedule schedule("busy", 1s, &probe);
    ASSERT_FALSE(schedule.run());
    ASSERT_TRUE(probe.wait_for([&] { return probe.running; }));

    // The stop blocks until the held run ends, so it needs a thread of its own; called here, it
    // would wait for a release that comes only afterwards.
    std::thread stopper([&] { schedule.stop(); });
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.hold = false;
    }
    probe.changed.notify_all();
    stopper.join();
    EXPECT_FALSE(probe.running);
    EXPECT_EQ(1, probe.runs);
    EXPECT_FALSE(schedule.is_running());
}

TEST(on_schedule, runs_again_after_a_throwing_run_and_after_a_restart) {
    log_capture capture;
    task_probe probe;
    probe.throw_next = true;
    probe_schedule schedule("flaky", 1s, &probe);
    ASSERT_FALSE(schedule.run());
    EXPECT_EQ(0, probe.runs) << "the first run comes one interval after the start";
    // The first run throws, so reaching two shows that the thread outlived the exception.
    ASSERT_TRUE(probe.wait_for([&] { return probe.runs >= 2; }));
    schedule.stop();
    EXPECT_TRUE(capture.contains(log_level::error, "exception caught in flaky scheduled task: task failed"));

    // The count carries over the restart, so only a run by the new thread can exceed it.
    const int before = probe.runs;
    ASSERT_FALSE(schedule.run());
    ASSERT_TRUE(probe.wait_for([&] { return probe.runs > before; }));
    schedule.stop();
}

}  // namespace
}  // namespace kel
