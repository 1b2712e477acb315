#include "core/multiplexer.hpp"

#include "core/testing/log_capture.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kel {
namespace {

using log::log_level;
using namespace std::chrono_literals;
using testing::log_capture;

// Runs `work` on the event loop and waits (bounded) for it to finish.
template <typename Work>
bool run_on(multiplexer& loop, Work work) {
    std::promise<void> done;
    boost::asio::post(loop.io_context(), [&] {
        work();
        done.set_value();
    });
    return done.get_future().wait_for(30s) == std::future_status::ready;
}

TEST(multiplexer, runs_handlers_on_its_own_thread_and_restarts) {
    log_capture capture;
    multiplexer loop("test");
    EXPECT_EQ("test multiplexer", loop.name());
    for (int round = 0; round < 2; ++round) {
        ASSERT_FALSE(loop.run());
        std::thread::id handler_thread;
        ASSERT_TRUE(run_on(loop, [&] { handler_thread = std::this_thread::get_id(); }));
        EXPECT_NE(std::this_thread::get_id(), handler_thread);
        loop.stop();
    }
    const auto messages = capture.messages();
    EXPECT_EQ(messages.end(), std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
                  return m.find("remaining handlers") != std::string::npos;
              }));
}

TEST(multiplexer, survives_throwing_handlers) {
    log_capture capture;
    multiplexer loop("test");
    ASSERT_FALSE(loop.run());
    const boost::system::system_error failed_call(
        make_error_code(boost::system::errc::bad_file_descriptor), "remote_endpoint");
    boost::asio::post(loop.io_context(), [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(loop.io_context(), [failed_call] { throw failed_call; });
    bool served = false;
    ASSERT_TRUE(run_on(loop, [&] { served = true; }));
    EXPECT_TRUE(served);
    loop.stop();
    EXPECT_TRUE(capture.contains(log_level::error, "caught exception in test multiplexer: handler failed"));
    // A handler's system_error is the handler's failure, not the loop's.
    EXPECT_TRUE(capture.contains(log_level::error,
                                 std::string("caught exception in test multiplexer: ") + failed_call.what()));
}

TEST(multiplexer, stop_runs_the_handlers_still_queued) {
    log_capture capture;
    multiplexer loop("test");
    ASSERT_FALSE(loop.run());
    // End the event loop's run from inside, so that what is queued next can
    // only run during the stop.
    ASSERT_TRUE(run_on(loop, [&] { loop.io_context().stop(); }));
    // A cancelled timer stands for an operation the owner cancels just
    // before the stop: its completion is queued, not yet run.
    boost::asio::steady_timer timer(loop.io_context(), std::chrono::hours(1));
    int completions = 0;
    timer.async_wait([&](const boost::system::error_code& error) {
        EXPECT_EQ(boost::asio::error::operation_aborted, error);
        ++completions;
    });
    boost::asio::post(loop.io_context(), [&] { ++completions; });
    timer.cancel();
    loop.stop();
    EXPECT_EQ(2, completions);
    EXPECT_FALSE(loop.is_running());
    EXPECT_TRUE(capture.contains(log_level::debug, "executed 2 remaining handlers"));
}

}  // namespace
}  // namespace kel
