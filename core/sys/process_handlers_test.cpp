/*
 * Each test installs handlers in a child process and judges it from the parent by its wait status
 * and by the log file it leaves behind. Conditions visible only inside the child are folded into
 * its exit code, 0 meaning that all of them held.
 */
#include "core/sys/process_handlers.hpp"

#include "core/log/setup.hpp"
#include "core/sys/terminate_handler.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>

namespace kel {
namespace sys {
namespace {

// Each check runs in a child, as the handlers are process-wide.
class process_handlers : public ::testing::Test {
protected:
    // Starts a logger that writes to log_path.
    void start_logging() const {
        log::create_logger(log::log_level::detailed, std::chrono::seconds(60));
        log::open_file_output(log_path);
    }

    kel::testing::scoped_test_directory directory;
    // Must stay below directory, since members are initialized in declaration order and this one
    // uses it.
    const boost::filesystem::path log_path = directory.path() / "test.log";
};

bool handler_is_installed(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    // Tells that a handler taking siginfo_t is set, not which one.
    return (action.sa_flags & SA_SIGINFO) != 0;
}

bool is_ignored(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_IGN;
}

TEST_F(process_handlers, unusable_dump_path_is_a_warning_and_the_rest_is_installed) {
    // A path through a regular file: no directory can be made there.
    testing::write_file(directory.path() / "file", "");
    const boost::filesystem::path dump_path = directory.path() / "file" / "kel_error_dump.txt";
    const int status = testing::run_in_child([&] {
        start_logging();
        const auto error = install_process_handlers(dump_path);
        const bool installed = handler_is_installed(SIGSEGV) && handler_is_installed(SIGFPE) &&
                               std::get_terminate() == on_terminate && is_ignored(SIGPIPE);
        // The log is shut down before the child ends, as the parent reads the file afterwards.
        log::shutdown();
        // Success needs both the reported error and the installed handlers; either one missing
        // gives 1.
        return error && installed ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log_text = testing::read_file(log_path);
    // The search stops after the colon because the system's error message that follows may vary.
    EXPECT_NE(log_text.find("cannot write the error dump file \"" + dump_path.string() + "\": "), std::string::npos)
        << log_text;
}

TEST_F(process_handlers, usable_dump_path_installs_quietly) {
    const int status = testing::run_in_child([&] {
        start_logging();
        const auto error = install_process_handlers(directory.path() / "kel_error_dump.txt");
        log::shutdown();
        return !error && handler_is_installed(SIGILL) ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The phrase occurs in the warning, so its absence shows that none was logged.
    EXPECT_EQ(testing::read_file(log_path).find("error dump"), std::string::npos);
    EXPECT_FALSE(boost::filesystem::exists(directory.path() / "kel_error_dump.txt")) << "checking creates no file";
}

TEST_F(process_handlers, terminate_logs_flushes_and_aborts) {
    const int status = testing::run_in_child([&] {
        start_logging();
        install_terminate_handlers();
        // No log::shutdown comes before this, so the message found below must have reached the
        // file through the terminate handler itself. The return after it only satisfies the
        // lambda's result type.
        std::terminate();
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(testing::read_file(log_path).find("terminate handler called"), std::string::npos);
}

}  // namespace
}  // namespace sys
}  // namespace kel
