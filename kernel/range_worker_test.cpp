// The range worker's queue and thread: a full queue refuses without
// blocking, a stop with a full queue and a busy thread ends, and the worker
// runs again after a stop.
#include "kernel/migrator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace kel::kernel {
namespace {

using request = detail::migration_request;

// Work that records each request and holds the worker's thread on the
// first one until released.
class held_work {
public:
    void operator()(const request& r) {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.push_back(r.range.begin.w0);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    void wait_for_first() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !seen_.empty(); });
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::uint64_t> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::uint64_t> seen_;
};

request numbered(std::uint64_t n) {
    request r;
    r.range.begin = id{n, 0, 0, 0};
    return r;
}

const auto busy = make_error_code(boost::system::errc::device_or_resource_busy);

TEST(range_worker, full_queue_refuses_and_stop_ends_with_a_busy_thread) {
    held_work work;
    migrator worker("migrator", [&work](const request& r) { work(r); });
    EXPECT_EQ(worker.submit(numbered(0)), busy) << "not running";
    ASSERT_FALSE(worker.run());

    ASSERT_FALSE(worker.submit(numbered(1)));
    work.wait_for_first();
    // A hundred requests wait behind the one in progress.
    for (std::uint64_t n = 2; n < 2 + 100; ++n) ASSERT_FALSE(worker.submit(numbered(n))) << n;
    EXPECT_EQ(worker.submit(numbered(999)), busy) << "100 requests wait already";

    // The stop must end although the queue is full and the thread busy: the
    // request in progress finishes; the waiting ones are dropped unless the
    // thread takes them before the stop clears its run flag.
    auto stopped = std::async(std::launch::async, [&worker] { worker.stop(); });
    work.release();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(worker.is_running());
    const std::vector<std::uint64_t> seen = work.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_LE(seen.size(), 1u + migrator::queue_capacity);
}

TEST(range_worker, runs_again_after_a_stop) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::uint64_t> seen;
    migrator worker("migrator", [&](const request& r) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(r.range.begin.w0);
        done.notify_all();
    });
    for (std::uint64_t round = 1; round <= 3; ++round) {
        ASSERT_FALSE(worker.run()) << round;
        ASSERT_FALSE(worker.submit(numbered(round))) << round;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == round; })) << round;
        }
        worker.stop();
        worker.stop();  // a second stop only logs
        EXPECT_EQ(worker.submit(numbered(0)), busy) << round;
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kel::kernel
