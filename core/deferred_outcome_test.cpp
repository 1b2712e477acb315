/*
 * Checks deferred_outcome in both orders of set and on_set, each with a success and a failure, on
 * a fresh object per round. The setting thread is joined before the results are read, so the plain
 * locals shared with the callback need no lock.
 */
#include "core/deferred_outcome.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kel {
namespace {

using boost::system::error_code;

// Whichever comes first, the outcome or the one waiting for it, the callback
// runs once, with the outcome, on the thread that came second.
TEST(deferred_outcome, the_callback_hears_the_outcome_once_whichever_comes_first) {
    const error_code refused = make_error_code(boost::system::errc::no_space_on_device);
    for (const bool set_first : {true, false}) {
        for (const error_code& outcome : {error_code{}, refused}) {
            deferred_outcome deferred;
            error_code seen;
            // Before set is called, get must answer false.
            EXPECT_FALSE(deferred.get(seen));
            int calls = 0;
            std::thread::id ran_on;
            const auto wait = [&] {
                deferred.on_set([&](const error_code& e) {
                    ++calls;
                    seen = e;
                    ran_on = std::this_thread::get_id();
                });
            };
            std::thread::id second;
            if (set_first) {
                // Joining here completes set before on_set is called, so the callback has to run
                // on the test's own thread.
                std::thread([&] { deferred.set(outcome); }).join();
                wait();
                second = std::this_thread::get_id();
            } else {
                wait();
                std::thread setter([&] {
                    deferred.set(outcome);
                    // Recorded by the setter itself, since its id can no longer be asked for after
                    // the join.
                    second = std::this_thread::get_id();
                });
                setter.join();
            }
            EXPECT_EQ(calls, 1) << set_first;
            EXPECT_EQ(seen, outcome) << set_first;
            EXPECT_EQ(ran_on, second) << set_first;
            error_code got;
            EXPECT_TRUE(deferred.get(got));
            EXPECT_EQ(got, outcome);
        }
    }
}

}  // namespace
}  // namespace kel
