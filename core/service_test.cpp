/*
 * Checks the life cycle in service<T> through a component whose start and stop hooks run whatever
 * function the test assigns. A call to run or stop goes through the base class to the private
 * hooks, which count the call and then run the script. The tests compare three things: the
 * returned error code, the running state with the hook counts, and the log lines captured on the
 * way. Scripts may be replaced between calls, since each hook call looks up the current one.
 */
#include "core/service.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace {

using log::log_level;
using testing::log_capture;

// A component whose hooks do what the test scripts.
class scripted_component : public service<scripted_component> {
public:
    scripted_component() : service<scripted_component>("scripted") {}
    // The stop hook uses the scripts and counters, so it has to run here, while those members
    // still exist; by the time the base destructor runs they are gone.
    ~scripted_component() { stop(); }

    std::function<boost::system::error_code()> start_script = [] { return boost::system::error_code(); };
    std::function<void()> stop_script = [] {};
    int starts = 0;
    int stops = 0;

private:
    friend class service<scripted_component>;

    boost::system::error_code on_start() {
        // Counted before the script runs, so a hook that throws still counts as called.
        ++starts;
        return start_script();
    }
    void on_stop() {
        ++stops;
        stop_script();
    }
};

// Turns records into "level: message" strings, keeping their order. Lines without the component's
// name are dropped, so unrelated logging cannot upset the exact comparisons.
std::vector<std::string> service_lines(const log_capture& capture) {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        if (record.message.find("scripted") != std::string::npos) lines.push_back(record.level + ": " + record.message);
    }
    return lines;
}

TEST(service, runs_and_stops_with_logged_steps) {
    // Declared before the component and so destroyed after it, which keeps the capture in place
    // while the component's destructor logs its own stop request.
    log_capture capture;
    scripted_component component;
    EXPECT_FALSE(component.run());
    EXPECT_TRUE(component.is_running());
    component.stop();
    EXPECT_FALSE(component.is_running());
    EXPECT_EQ(1, component.starts);
    EXPECT_EQ(1, component.stops);
    const std::vector<std::string> expected = {
        "detailed: requested scripted service run",
        "debug: starting up scripted service",
        "info: scripted service started",
        "detailed: requested scripted service stop",
        "debug: stopping scripted service",
        "info: scripted service stopped",
    };
    EXPECT_EQ(expected, service_lines(capture));
}

TEST(service, refuses_a_second_run_and_stops_once) {
    log_capture capture;
    scripted_component component;
    ASSERT_FALSE(component.run());
    // Drops the lines of the first run, so the expected list starts with the refused one.
    capture.clear();
    // The refused run returns before the "starting up" line and leaves just its request in the
    // log. The first stop then adds three lines and the second two, without calling the hook
    // again.
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::operation_in_progress), component.run());
    component.stop();
    component.stop();
    EXPECT_EQ(1, component.starts);
    EXPECT_EQ(1, component.stops);
    const std::vector<std::string> expected = {
        "detailed: requested scripted service run",
        "detailed: requested scripted service stop",
        "debug: stopping scripted service",
        "info: scripted service stopped",
        "detailed: requested scripted service stop",
        "detailed: scripted service already stopped",
    };
    EXPECT_EQ(expected, service_lines(capture));
}

// Each case fails one start, by error code or by exception, and names the code run() must return
// and the panic line it must log. The same component must then start normally, which shows that a
// failure leaves no state behind.
TEST(service, start_failures_are_undone_and_reported) {
    struct failure_case {
        const char* name;
        std::function<boost::system::error_code()> start;
        std::function<void()> stop;
        boost::system::error_code expected;
        std::string panic_line;
    };
    const auto refused = make_error_code(boost::system::errc::address_in_use);
    const auto stops_quietly = [] {};
    const std::vector<failure_case> cases = {
        {"error code", [refused] { return refused; }, stops_quietly, refused,
         "could not start scripted service: " + refused.message()},
        // The stop hook's exception replaces the start hook's error.
        {"error code, throwing stop", [refused] { return refused; },
         [] { throw std::runtime_error("stuck"); }, make_error_code(boost::system::errc::interrupted),
         "cannot start scripted service, caught exception: stuck"},
        {"bad_alloc", []() -> boost::system::error_code { throw std::bad_alloc(); }, stops_quietly,
         out_of_memory_error(), "cannot start scripted service: not enough memory"},
        {"runtime_error", []() -> boost::system::error_code { throw std::runtime_error("boom"); }, stops_quietly,
         make_error_code(boost::system::errc::interrupted), "cannot start scripted service, caught exception: boom"},
    };
    for (const auto& c : cases) {
        log_capture capture;
        scripted_component component;
        component.start_script = c.start;
        component.stop_script = c.stop;
        // With the throwing stop, run() first logs the refused start, then the hook's "stuck"
        // exception leaves the inner code and is mapped to interrupted, so address_in_use never
        // reaches the caller.
        EXPECT_EQ(c.expected, component.run()) << c.name;
        EXPECT_FALSE(component.is_running()) << c.name;
        // Whatever the start hook set going is stopped again.
        EXPECT_EQ(1, component.stops) << c.name;
        EXPECT_TRUE(capture.contains(log_level::panic, c.panic_line)) << c.name;

        // Both hooks now succeed; the second start brings starts to 2, and the component's
        // destructor stops it quietly.
        component.start_script = [] { return boost::system::error_code(); };
        component.stop_script = stops_quietly;
        EXPECT_FALSE(component.run()) << c.name;
        EXPECT_EQ(2, component.starts) << c.name;
    }
}

TEST(service, a_throwing_stop_hook_leaves_the_service_running) {
    log_capture capture;
    scripted_component component;
    ASSERT_FALSE(component.run());
    component.stop_script = [] { throw std::runtime_error("stuck"); };
    // The exception is caught inside stop() before running_ is cleared, so the service still
    // counts as running and can be stopped again.
    component.stop();
    EXPECT_TRUE(component.is_running());
    EXPECT_TRUE(capture.contains(log_level::error, "cannot properly stop scripted service, caught exception: stuck"));
    component.stop_script = [] {};
    component.stop();
    EXPECT_FALSE(component.is_running());
    // The failed attempt counts too: one throwing call and one that succeeded.
    EXPECT_EQ(2, component.stops);
}

TEST(service, destroying_a_running_component_stops_it) {
    log_capture capture;
    // Kept outside the component, whose own counter is gone once the inner scope ends.
    int stops = 0;
    {
        scripted_component component;
        component.stop_script = [&stops] { ++stops; };
        ASSERT_FALSE(component.run());
    }
    EXPECT_EQ(1, stops);
    EXPECT_TRUE(capture.contains(log_level::info, "scripted service stopped"));
}

// Of the three lines that run and stop each log, the detailed and debug ones fall below the
// capture's level, leaving one info line per step.
TEST(service, at_info_level_each_step_leaves_one_line) {
    log_capture capture(log_level::info);
    scripted_component component;
    ASSERT_FALSE(component.run());
    component.stop();
    const std::vector<std::string> expected = {"info: scripted service started", "info: scripted service stopped"};
    EXPECT_EQ(expected, service_lines(capture));
}

}  // namespace
}  // namespace kel
