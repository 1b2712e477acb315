// The lookup threads: a lookup that waits does not hold up the others, and
// every lookup queued before a stop runs.
#include "chord/lookup_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace kel::chord {
namespace {

// Each test runs a real pool and parks lookups on a shared future. The future is released before
// the stop, which joins the threads and so waits for every parked lookup.
TEST(chord_lookup_pool, a_waiting_lookup_does_not_hold_up_the_next_one) {
    lookup_pool pool;
    ASSERT_FALSE(pool.run());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.post([released] { released.wait(); }));
    std::promise<void> second_ran;
    ASSERT_TRUE(pool.post([&] { second_ran.set_value(); }));
    // With a single thread this would time out, since the first lookup ends only at the release
    // below.
    EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    pool.stop();
}

TEST(chord_lookup_pool, lookups_queued_before_a_stop_all_run_and_none_is_taken_after) {
    lookup_pool pool;
    ASSERT_FALSE(pool.run());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One waiting lookup for each of the 8 threads keeps the 20 counting ones queued until the
    // release.
    for (std::size_t i = 0; i < lookup_pool::thread_count; ++i) ASSERT_TRUE(pool.post([released] { released.wait(); }));
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    release.set_value();
    pool.stop();
    // The stop has joined the threads, so the count is final.
    EXPECT_EQ(ran, 20);
    EXPECT_FALSE(pool.post([&] { ++ran; }));
    // A second run serves again.
    ASSERT_FALSE(pool.run());
    std::promise<void> again;
    ASSERT_TRUE(pool.post([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool.stop();
}

}  // namespace
}  // namespace kel::chord
