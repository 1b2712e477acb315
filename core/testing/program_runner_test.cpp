#include "core/testing/program_runner.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace kel::testing {
namespace {

using namespace std::chrono_literals;

TEST(program_runner, passes_input_and_arguments_and_captures_both_streams) {
    program_options options;
    options.arguments = {"-c", "cat; echo \"$0 $1 $KEL_PROBE\" >&2; exit 3", "first", "second"};
    options.standard_input = "line one\nline two";
    options.environment = {{"KEL_PROBE", "set"}};
    const program_result result = run_program("/bin/sh", options);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.standard_output, "line one\nline two");
    EXPECT_EQ(result.standard_error, "first second set\n");
}

TEST(program_runner, kills_a_program_that_outlives_its_wait) {
    program_options options;
    options.arguments = {"-c", "echo started; exec sleep 60"};
    running_program child("/bin/sh", options);
    EXPECT_TRUE(child.wait_for_output("started", 10s));
    const program_result result = child.wait(100ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.standard_output, "started\n");
}

TEST(program_runner, reports_the_signal_that_ended_a_program) {
    program_options options;
    options.arguments = {"-c", "echo ready; exec sleep 60"};
    running_program child("/bin/sh", options);
    ASSERT_TRUE(child.wait_for_output("ready", 10s));
    child.send_signal(SIGTERM);
    const program_result result = child.wait(10s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(program_runner, a_missing_program_ends_with_127) {
    const program_result result = run_program("/nonexistent/program", {});
    EXPECT_EQ(result.exit_code, 127);
}

TEST(run_in_child, returns_the_wait_status_and_kills_on_time_out) {
    const int status = run_in_child([] { return 7; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    const int hung = run_in_child([]() -> int { for (;;) ::pause(); }, 100ms);
    ASSERT_TRUE(WIFSIGNALED(hung));
    EXPECT_EQ(WTERMSIG(hung), SIGKILL);
}

}  // namespace
}  // namespace kel::testing
