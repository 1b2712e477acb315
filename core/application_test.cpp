/*
 * Exercises the application frame from start to exit code, along with the naming of its dump file.
 * Tests that call run() do so in a child process and judge it by the wait status, so a distinct
 * exit code tells which check failed. Checks made inside the child therefore return numbers
 * instead of using test assertions.
 */
#include "core/application.hpp"
#include "core/testing/program_runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <string>

namespace kel {
namespace {

// A minimal command-line parser for the frame: it skips the program name and joins the other
// arguments, so "prog", "a", "b" gives "ab".
struct words_parser {
    std::string operator()(int argc, const char* const* argv) const {
        std::string words;
        for (int i = 1; i < argc; ++i) words += argv[i];
        return words;
    }
};

using frame = application<words_parser, no_logger>;

TEST(application, names_the_dump_after_the_program_with_random_digits) {
    boost::system::error_code error;
    const std::string first = program_dump_file_name("/usr/bin/kelsh.exe", error).string();
    ASSERT_FALSE(error);
    EXPECT_TRUE(std::regex_match(first, std::regex("kelsh_[0-9a-f]{8}_dump\\.txt"))) << first;
    // The same path must give another name on the second call, which shows that the digits do not
    // derive from the path.
    EXPECT_NE(first, program_dump_file_name("/usr/bin/kelsh.exe", error).string());
}

// The frame installs process-wide handlers: each run is in a child of its own.
TEST(application, runs_the_body_with_the_parsed_configuration) {
    const int status = testing::run_in_child([] {
        const char* argv[] = {"prog", "a", "b"};
        std::string seen;
        frame app(3, argv, [&](const frame* self) {
            seen = self->configuration();
            return 7;
        });
        const int result = app.run();
        // 7 comes back only if the body saw the parsed words and run() passed its result on; 1 is
        // also what a failed frame returns.
        return seen == "ab" ? result : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(application, a_reader_going_away_does_not_end_the_program) {
    const int status = testing::run_in_child([] {
        const char* argv[] = {"prog"};
        frame app(1, argv, [](const frame*) {
            struct sigaction current {};
            // With a null new action, sigaction only reads the current handler and changes
            // nothing.
            sigaction(SIGPIPE, nullptr, &current);
            return current.sa_handler == SIG_IGN ? 0 : 4;
        });
        return app.run();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(application, reports_what_leaves_the_body_and_fails) {
    const int status = testing::run_in_child([] {
        const char* argv[] = {"prog"};
        // The return type is spelled out because a lambda that only throws would deduce void,
        // which does not fit a body returning int.
        frame throwing(1, argv, [](const frame*) -> int { throw std::runtime_error("no node"); });
        frame error_code(1, argv, [](const frame*) -> int {
            // An error_code is not a std::exception, so this one reaches the frame's second catch
            // clause.
            throw make_error_code(boost::system::errc::connection_refused);
        });
        ::testing::internal::CaptureStderr();
        const int first = throwing.run();
        const int second = error_code.run();
        const std::string reported = ::testing::internal::GetCapturedStderr();
        // Exit code 2 means a wrong result from run(), 3 means wrong text on standard error.
        if (first != 1 || second != 1) return 2;
        return reported == "exception caught: no node\nexception caught: Connection refused\n" ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace kel
