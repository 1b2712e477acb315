/*
 * Runs short shell scripts through the blocking run_program call and the running_program object,
 * then checks the exit code, signal, time-out flag and captured streams. Where a test signals or
 * outwaits a live child, the script echoes a word first and the test waits for it, so the later
 * steps act on a script that is already running. The last test does the same for a forked
 * function, whose result is a raw wait status.
 */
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
    // With sh -c, the first argument after the script becomes $0, so "first" prints as $0 and
    // "second" as $1. The cat ends only when its input is closed.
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
    // exec replaces the shell with sleep, so the kill reaches the sleeping process itself and no
    // second process stays behind holding the output open.
    options.arguments = {"-c", "echo started; exec sleep 60"};
    running_program child("/bin/sh", options);
    EXPECT_TRUE(child.wait_for_output("started", 10s));
    EXPECT_FALSE(child.ended_within(50ms));
    const program_result result = child.wait(100ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    // A program ended by a signal has no exit code of its own; -1 stands in for it.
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

TEST(program_runner, reads_and_writes_the_files_it_is_given) {
    scoped_test_directory directory;
    const auto input = directory.path() / "input";
    const auto output = directory.path() / "output";
    ASSERT_TRUE(write_file(input, "from a file"));
    ASSERT_TRUE(write_file(output, ""));
    program_options options;
    options.arguments = {"-c", "cat; echo done >&2"};
    // Both inputs are set on purpose: the path wins, and this text must not turn up in the output
    // file.
    options.standard_input = "not read";
    options.standard_input_path = input.string();
    options.standard_output_path = output.string();
    const program_result result = run_program("/bin/sh", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "done\n");
    EXPECT_EQ(read_file(output), "from a file");
}

TEST(program_runner, ended_within_leaves_the_outcome_to_wait) {
    program_options options;
    options.arguments = {"-c", "exit 4"};
    running_program child("/bin/sh", options);
    ASSERT_TRUE(child.ended_within(10s));
    // The child has already ended, so even a zero wait must deliver its exit code.
    EXPECT_EQ(child.wait(0ms).exit_code, 4);
}

TEST(program_runner, a_missing_program_ends_with_127) {
    const program_result result = run_program("/nonexistent/program", {});
    EXPECT_EQ(result.exit_code, 127);
}

TEST(run_in_child, returns_the_wait_status_and_kills_on_time_out) {
    const int status = run_in_child([] { return 7; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // pause returns after a handled signal, hence the loop: the function never returns and only
    // the time-out can end the child.
    const int hung = run_in_child([]() -> int { for (;;) ::pause(); }, 100ms);
    ASSERT_TRUE(WIFSIGNALED(hung));
    EXPECT_EQ(WTERMSIG(hung), SIGKILL);
}

}  // namespace
}  // namespace kel::testing
