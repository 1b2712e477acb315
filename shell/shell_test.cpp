// The dispatcher and executors against the scripted fake of the client
// library: which call each command makes, what it prints, and that every
// buffer the library hands out comes back, failures included.
#include "core/status_text.hpp"
#include "frontend/testing/fake_kel_api.hpp"
#include "shell/kel_exception.hpp"
#include "shell/prompt_loop.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kel::sh {
namespace {

using kel::testing::fake;

struct run_result {
    bool failed = false;
    std::string out;
    std::string err;
};

// The fake's state is global, so every test starts by resetting it. A shell declared in a test
// body is destroyed before TearDown runs, which is why no handle may be open by then.
class shell_test : public ::testing::Test {
protected:
    void SetUp() override { kel::testing::reset_fake(); }
    void TearDown() override {
        EXPECT_EQ(0, fake().live_buffers);
        EXPECT_EQ(0, fake().live_results);
        EXPECT_EQ(0, fake().open_handles);
    }

    // Runs one line as the prompt loop would and captures both streams around it. The line is
    // passed as a byte range, so it may contain zero bytes, and it outlives the command, whose
    // contents are slices into it.
    run_result run(shell& state, const std::string& line) {
        run_result result;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
        result.failed = run_line(parser_, state, first, first + line.size());
        result.out = ::testing::internal::GetCapturedStdout();
        result.err = ::testing::internal::GetCapturedStderr();
        return result;
    }

    const binary_parser parser_;
};

// Time-outs reach the library in milliseconds: 60 seconds become 60000 before the connection is
// made, and 10 seconds become 10000 after it.
TEST_F(shell_test, connects_under_a_minute_then_uses_ten_seconds) {
    configuration config;
    config.daemon = {boost::asio::ip::make_address("::1"), 4000};
    {
        // The inner scope destroys the shell, so that the closing call can be checked after it.
        const shell state(config);
        const std::vector<std::string> expected = {"kel_open|0", "kel_set_option|0|60000", "kel_connect|::1|4000",
                                                   "kel_set_option|0|10000"};
        EXPECT_EQ(expected, fake().calls);
        EXPECT_EQ(1, fake().open_handles);
    }
    EXPECT_EQ("kel_close", fake().calls.back());
}

TEST_F(shell_test, a_refused_connection_throws_the_library_message_and_closes_the_handle) {
    fake().connect_status = kel_e_connection_refused;
    try {
        // Braces are needed here: with parentheses the line would declare a function instead of
        // constructing a shell.
        const shell state{configuration()};
        FAIL() << "no exception";
    } catch (const kel_exception& failure) {
        EXPECT_STREQ("Connection refused.", failure.what());
        EXPECT_EQ(kel_e_connection_refused, failure.status());
    }
    // The shell's constructor threw, so its destructor never runs; the close comes from the
    // connection member.
    EXPECT_EQ("kel_close", fake().calls.back());
}

// Each case feeds one line to a fresh shell and checks the last library call with its arguments,
// the exact output and the return of every buffer. The lines also pin parsing rules. One space
// separates alias and content, so `update foo  bar` stores " bar" with its leading space. The
// comparand of `cas` runs to the end of the line, and a host may contain a space.
TEST_F(shell_test, runs_each_command_through_its_library_call) {
    struct command_case {
        std::string line;
        std::string content;  // what the library hands out
        std::vector<std::string> aliases;
        // Zero prints as "infinite"; 2000000000 is 2033-05-18 03:33:20 UTC; 40000000000 prints as
        // "invalid time".
        time_t expiry;
        std::string call;  // the last call made
        std::string out;
    };
    // The explicit length keeps all six bytes; without it the string would end at the zero after
    // `a`. Content with a zero, a non-ASCII byte and a line ending must pass unchanged both to the
    // library and to standard output.
    const std::string binary("a\0b\xff\r\n", 6);
    const std::vector<command_case> cases = {
        {"put foo " + binary, "", {}, 0, "kel_put|foo|" + binary + "|0", ""},
        {"update foo  bar", "", {}, 0, "kel_update|foo| bar|0", ""},
        {"remove foo", "", {}, 0, "kel_remove|foo", ""},
        {"remove_if foo bar", "", {}, 0, "kel_remove_if|foo|bar", ""},
        {"remove_all", "", {}, 0, "kel_remove_all", ""},
        {"expires_at foo 2000000000", "", {}, 0, "kel_expires_at|foo|2000000000", ""},
        {"expires_from_now foo 60", "", {}, 0, "kel_expires_from_now|foo|60", ""},
        {"stop_node  my host:2836 maintenance", "", {}, 0, "kel_stop_node|my host:2836:-1|maintenance", ""},
        {"get foo", binary, {}, 0, "kel_get_buffer|foo", binary},
        {"get_update foo new", "old", {}, 0, "kel_get_buffer_update|foo|new|0", "old"},
        {"cas foo new old value", "old value", {}, 0, "kel_compare_and_swap|foo|new|old value|0", "old value"},
        {"prefix_get abc", "", {"abc1", "abc2", "abcd"}, 0, "kel_prefix_get|abc", "abc1,abc2,abcd"},
        {"prefix_get xyz", "", {}, 0, "kel_prefix_get|xyz", ""},
        {"node_status 127.0.0.1:2836", "{\"a\":1}", {}, 0, "kel_node_status|127.0.0.1:2836:-1", "{\"a\":1}"},
        {"node_config h:1", "{}", {}, 0, "kel_node_config|h:1:-1", "{}"},
        {"node_topology h:1", "", {}, 0, "kel_node_topology|h:1:-1", ""},
        {"get_expiry foo", "", {}, 0, "kel_get_expiry_time|foo", "infinite"},
        {"get_expiry foo", "", {}, 2000000000, "kel_get_expiry_time|foo", "2033.05.18-03.33.20.000 UTC"},
        {"get_expiry foo", "", {}, 40000000000, "kel_get_expiry_time|foo", "invalid time"},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not once per case, so the loop resets the fake itself.
        kel::testing::reset_fake();
        fake().content = c.content;
        fake().aliases = c.aliases;
        fake().expiry = c.expiry;
        {
            shell state{configuration()};
            const run_result result = run(state, c.line);
            EXPECT_FALSE(result.failed) << c.line;
            EXPECT_EQ(c.call, fake().calls.back()) << c.line;
            EXPECT_EQ(c.out, result.out) << c.line;
            EXPECT_EQ("", result.err) << c.line;
            // Checked in every round, because the next reset would hide a leak from TearDown.
            EXPECT_EQ(0, fake().live_buffers) << c.line;
            EXPECT_EQ(0, fake().live_results) << c.line;
        }
    }
}

// Runs seven commands twice, the second time with a library that hands out a buffer or result
// although the call fails. Both must end with the same message, no output and nothing left
// unreleased.
TEST_F(shell_test, failures_print_one_line_and_give_everything_back) {
    const std::vector<std::string> lines = {
        "get foo", "get_update foo x", "cas foo a b", "prefix_get abc", "node_status h:1", "put foo x",
        "get_expiry foo",
    };
    for (const bool hand_out_on_failure : {false, true}) {
        for (const std::string& line : lines) {
            kel::testing::reset_fake();
            fake().content = "content";
            fake().aliases = {"abc1"};
            fake().hand_out_on_failure = hand_out_on_failure;
            {
                shell state{configuration()};
                fake().status = kel_e_not_found;
                const run_result result = run(state, line);
                EXPECT_TRUE(result.failed) << line;
                EXPECT_EQ(kel_e_not_found, state.last_status()) << line;
                // The fake has content on offer, and none of it may be printed for a failed call.
                EXPECT_EQ("", result.out) << line;
                EXPECT_EQ("An entry matching the provided alias cannot be found.\n", result.err) << line;
                EXPECT_EQ(0, fake().live_buffers) << line;
                EXPECT_EQ(0, fake().live_results) << line;
            }
        }
    }
}

TEST_F(shell_test, a_system_error_adds_the_system_message) {
    // Status 1 is kel_e_system, the one status for which the system's own message is added.
    const std::string library_message = kel::api::error_text(1);
    shell state{configuration()};
    fake().status = kel_e_system;
    fake().system_error = ENOSPC;
    EXPECT_EQ(library_message + ": " + std::strerror(ENOSPC) + "\n", run(state, "remove foo").err);
    // The description lookup gives null for this code, and kel_exception puts its fixed text in
    // place of a made-up "Unknown error 99999".
    fake().system_error = 99999;  // a code the system has no text for
    EXPECT_EQ(library_message + ": unknown system error\n", run(state, "remove foo").err);
}

// The exception holds the message in 100 bytes, the last of them for the terminating zero, so 99
// of the 150 characters remain. The line feed comes from the handler that prints it.
TEST_F(shell_test, messages_are_cut_to_99_characters) {
    shell state{configuration()};
    fake().status = kel_e_internal;
    fake().error_message = std::string(150, 'm');
    const run_result result = run(state, "remove foo");
    EXPECT_EQ(std::string(99, 'm') + "\n", result.err);
}

// The parser accepts the full unsigned 64-bit range, but a time from 9223372036854775808 (2^63) up
// has no signed counterpart. Such a line parses and then fails with an invalid argument.
TEST_F(shell_test, times_above_the_signed_range_are_refused_before_the_library) {
    shell state{configuration()};
    // Taken after the connection, whose own calls are already in the list. An equal count later
    // proves that the refused lines made no call at all.
    const std::size_t calls = fake().calls.size();
    for (const std::string line : {"expires_at foo 9223372036854775808", "expires_from_now foo 18446744073709551615",
                                   "expires_from_now foo 9223372036854775808"}) {
        const run_result result = run(state, line);
        EXPECT_TRUE(result.failed) << line;
        EXPECT_EQ(kel_e_invalid_argument, state.last_status()) << line;
        EXPECT_EQ("The argument is invalid.\n", result.err) << line;
    }
    EXPECT_EQ(calls, fake().calls.size());
    // The largest signed value is the library's to judge.
    EXPECT_FALSE(run(state, "expires_at foo 9223372036854775807").failed);
    EXPECT_EQ("kel_expires_at|foo|9223372036854775807", fake().calls.back());
}

// Points the descriptor of standard output at a device on which every write fails for lack of
// space. The command itself succeeds in the library, so the failure can come only from writing its
// text. The line goes straight to run_line, because the run() helper would redirect standard
// output to its own capture.
TEST_F(shell_test, output_that_cannot_be_written_fails_the_command) {
    fake().content = "bar";
    shell state{configuration()};
    ::testing::internal::CaptureStderr();
    // Both layers are emptied first, so that earlier output does not end up on the full device.
    std::cout.flush();
    std::fflush(stdout);
    // Keeps the real standard output, to be put back once the command has run.
    const int saved = ::dup(STDOUT_FILENO);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
    const std::string line = "get foo";
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    // The prompt shows "ko" after a failed line.
    const bool failed = run_line(parser_, state, first, first + line.size());
    // Done while the full device is still in place, so that leftover bytes do not appear on the
    // restored output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The error flags of both layers would otherwise outlast this test and affect the next ones.
    std::cout.clear();
    std::clearerr(stdout);
    // Checked only now that standard output is back, so that a failed expectation can be printed.
    EXPECT_TRUE(failed);
    EXPECT_NE(0, state.last_status());
    EXPECT_EQ("cannot write to standard output: No space left on device\n", ::testing::internal::GetCapturedStderr());
}

// The fake keeps failing with kel_e_internal throughout, yet these commands succeed. The failed
// `remove` comes first to leave a non-zero status, which `hop` must then set back to 0.
TEST_F(shell_test, commands_without_the_library) {
    shell state{configuration()};
    const std::vector<std::string> calls_after_connect = fake().calls;
    fake().status = kel_e_internal;
    ASSERT_TRUE(run(state, "remove foo").failed);

    EXPECT_EQ("Moi, je n'aime pas les hops!\n", run(state, "hop").out);
    EXPECT_EQ(0, state.last_status());
    EXPECT_EQ("kelsh version 1.2.0 build fake-build\n", run(state, "version").out);
    // The heading and its empty line are 21 characters. The spaces after `help` are accepted.
    EXPECT_EQ("Available commands:\n\n", run(state, "help   ").out.substr(0, 21));
    EXPECT_FALSE(state.exit_requested());
    const run_result exit = run(state, "exit");
    EXPECT_FALSE(exit.failed);
    EXPECT_EQ("Thank you for flying kel, we hope to see you soon.\n", exit.out);
    EXPECT_TRUE(state.exit_requested());
}

// An empty line fails silently, while a line of spaces costs the general message. For `get`
// without an alias, the parser's own expectation is printed first and the general message follows.
TEST_F(shell_test, lines_that_do_not_parse_cost_a_message) {
    shell state{configuration()};
    const std::string cannot_parse = "cannot parse command (type `help` for a list of supported commands)\n";
    const run_result empty = run(state, "");
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ("", empty.err);
    EXPECT_EQ(cannot_parse, run(state, "   ").err);
    EXPECT_EQ("parse error, expecting: <alias>\n" + cannot_parse, run(state, "get").err);
}

// The prompt loop over a scripted standard input.
struct session {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// run_shell creates and destroys the shell itself, so the fake's record of calls is complete when
// this returns.
session run_session(const configuration& config, const std::string& typed) {
    std::istringstream lines(typed);
    session result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.exit_code = run_shell(config, lines);
    result.out = ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    return result;
}

// Each prompt reports the line before it. The carriage return after `get foo` is stripped, so the
// command succeeds and "ok" follows; the empty line and the line of spaces each lead to "ko". Only
// the line of spaces writes to standard error.
TEST_F(shell_test, the_prompt_shows_how_the_last_line_went) {
    fake().content = "bar";
    const session s = run_session(configuration(), "get foo\r\n\nhop\n   \nexit\n");
    // The version banner comes before the first prompt and is left out of the comparison.
    const std::size_t first_prompt = s.out.find("\nok:kelsh> ");
    ASSERT_NE(std::string::npos, first_prompt);
    EXPECT_EQ(s.out.substr(first_prompt),
              "\nok:kelsh> bar"
              "\nok:kelsh> "
              "\nko:kelsh> Moi, je n'aime pas les hops!\n"
              "\nok:kelsh> "
              "\nko:kelsh> Thank you for flying kel, we hope to see you soon.\n");
    EXPECT_EQ("cannot parse command (type `help` for a list of supported commands)\n", s.err);
    // The exit code follows the last line run, here a successful `exit`, and not the failed lines
    // before it.
    EXPECT_EQ(0, s.exit_code);
    EXPECT_EQ(1, fake().uninitialized);
    // The shell is destroyed after the library's services are stopped, so closing the handle is
    // still the last call.
    EXPECT_EQ("kel_close", fake().calls.back());
}

// The exception from the constructor must reach the caller, but only after run_shell has stopped
// the library's services.
TEST_F(shell_test, a_failed_start_still_stops_the_library) {
    fake().connect_status = kel_e_connection_refused;
    std::istringstream lines("exit\n");
    EXPECT_THROW(run_shell(configuration(), lines), kel_exception);
    EXPECT_EQ(1, fake().uninitialized);
}

// `remove bar` has no line feed. std::getline still returns it, but with the end of input reached,
// so the loop replaces it with `exit`.
TEST_F(shell_test, the_end_of_input_leaves_without_running_a_partial_line) {
    fake().status = kel_e_not_found;
    const session s = run_session(configuration(), "get foo\nremove bar");
    EXPECT_EQ(0, s.exit_code);
    // The "ko" stems from `get foo`, the one complete line. The exit code is 0 all the same, since
    // the `exit` put in succeeds.
    EXPECT_NE(std::string::npos, s.out.find("\nko:kelsh> Thank you for flying kel, we hope to see you soon.\n"));
    for (const std::string& call : fake().calls) EXPECT_NE("kel_remove|bar", call);
}

// A non-empty config.input takes the place of the prompt loop, so the typed `exit` is never read:
// its farewell would show up in the output. An unsuccessful command gives exit code 1, whether the
// library refuses it or, like `get foo bar`, it does not parse.
TEST_F(shell_test, one_shot_runs_the_input_once_without_banner_or_prompt) {
    struct one_shot_case {
        std::string input;
        kel_error_t status;
        int exit_code;
        std::string out;
    };
    const std::vector<one_shot_case> cases = {
        {"get foo", 0, 0, "bar"},
        {"get foo", kel_e_not_found, 1, ""},
        {"get foo bar", 0, 1, ""},
        {"put foo abc\r\n", 0, 0, ""},
    };
    for (const auto& c : cases) {
        kel::testing::reset_fake();
        fake().content = "bar";
        fake().status = c.status;
        configuration config;
        config.input = c.input;
        const session s = run_session(config, "exit\n");
        EXPECT_EQ(c.exit_code, s.exit_code) << c.input;
        EXPECT_EQ(c.out, s.out) << c.input;
    }
    // Looks at the last case, whose final call is the close, so the put is the one before it.
    // Unlike the prompt loop, the one-shot path strips nothing, and the line ending stays part of
    // the content.
    EXPECT_EQ("kel_put|foo|abc\r\n|0", fake().calls[fake().calls.size() - 2]);
}

}  // namespace
}  // namespace kel::sh
