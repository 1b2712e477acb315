/*
 * Checks the fault handlers from outside: each fault is raised in a child program, because it ends
 * the process, and the parent then looks at the signal that ended the child and at the dump file
 * left behind. The cases cover ordinary faults, a fault during a dump, and empty, missing or
 * unusable dump paths. The last test calls the handler functions directly, in a child process of
 * its own.
 */
#include "core/sys/fault_handler.hpp"

#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

using testing::read_file;

const std::string begin_banner = "\n-- BEGIN KELDARAN ERROR DUMP --\n";
const std::string end_banner = "\n-- END KELDARAN ERROR DUMP --\n";

// Moves on by one character after each match, so overlapping matches count too; text without the
// part gives zero.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Runs the fault child and returns how it ended. The sanitizers would report
// the faults themselves; the child must meet them with its own handler, as a
// production build does.
testing::program_result run_fault_child(const std::string& fault, const std::string& dump_path,
                                        const std::string& working_directory = {}) {
    testing::program_options options;
    // The child takes the name of the fault first and the dump path second.
    options.arguments = {fault, dump_path};
    options.working_directory = working_directory;
    options.environment = {
        {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"}};
    return testing::run_program(KEL_FAULT_CHILD_PATH, options);
}

TEST(fault_handler, each_fault_leaves_one_dump_and_ends_with_its_signal) {
    struct fault_case {
        const char* fault;
        int signal;
        const char* description;  // start of the error context
        const char* function;     // the frame that faulted
    };
    // A description that ends in a line break must match the whole line. The access violation
    // stops earlier, because the instruction pointer and registers vary.
    const fault_case cases[] = {
        {"null-pointer", SIGSEGV,
#if defined(__x86_64__)
         "Write access violation at address 0x00000000 (eip = 0x",
#else
         "The thread tried to read from or write to a virtual address",
#endif
         "kel::sys::fault_child::write_through_null_pointer(int*)"},
        {"divide-by-zero", SIGFPE, "The thread tried to divide an integer value by an integer divisor of zero.\n",
         "kel::sys::fault_child::divide_by_zero(int, int)"},
        {"illegal-instruction", SIGILL, "The thread tried to execute an invalid instruction.\n",
         "kel::sys::fault_child::execute_illegal_instruction()"},
        {"stack-overflow", SIGSEGV, "The thread used up its stack.\n",
         "kel::sys::fault_child::recurse_past_stack_end(unsigned long)"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        const kel::testing::scoped_test_directory directory;
        const std::string path = (directory.path() / "kel_error_dump.txt").string();
        const auto ended = run_fault_child(c.fault, path);
        // Ending by the signal itself, not by an exit code, shows that the handler restored the
        // default action and raised the signal again.
        EXPECT_EQ(ended.signal, c.signal) << ended.standard_error;

        const std::string dump = read_file(path);
        EXPECT_EQ(dump.find(begin_banner), 0u);
        // Together with the end banner count this rules out a second dump from the signal raised
        // again.
        EXPECT_EQ(count_of(dump, begin_banner), 1u);
        EXPECT_EQ(count_of(dump, end_banner), 1u);
        EXPECT_EQ(dump.rfind(end_banner), dump.size() - end_banner.size());
        EXPECT_NE(dump.find(std::string("\nError context:\n") + c.description), std::string::npos) << dump;
        const std::size_t backtrace = dump.find("\nBacktrace:\n");
        // Has to stop the test here, since the next search starts at this offset.
        ASSERT_NE(backtrace, std::string::npos) << dump;
        // The separator in front and the line break behind make the whole function name match, and
        // starting at the back-trace keeps the error context from satisfying the search.
        EXPECT_NE(dump.find(std::string(" - ") + c.function + "\n", backtrace), std::string::npos) << dump;
    }
}

TEST(fault_handler, fault_while_writing_a_dump_ends_the_process) {
    // Waiting for the error-handling lock that the thread itself holds would
    // hang the child; it must end with the second fault instead.
    const kel::testing::scoped_test_directory directory;
    const std::string path = (directory.path() / "kel_error_dump.txt").string();
    // The second fault finds writing_dump set, so write_fault_dump returns at once and the handler
    // goes on to raise the signal.
    EXPECT_EQ(run_fault_child("fault-in-dump", path).signal, SIGSEGV);
    const std::string dump = read_file(path);
    EXPECT_EQ(count_of(dump, begin_banner), 1u);
    // The begin banner without an end banner shows that the dump was broken off and not started
    // afresh.
    EXPECT_EQ(count_of(dump, end_banner), 0u);
}

TEST(fault_handler, empty_dump_path_writes_no_dump) {
    const kel::testing::scoped_test_directory directory;
    // The child works inside the empty directory, so a dump written under a relative name would be
    // found there.
    EXPECT_EQ(run_fault_child("divide-by-zero", "", directory.path().string()).signal, SIGFPE);
    EXPECT_TRUE(boost::filesystem::is_empty(directory.path()));
}

TEST(fault_handler, missing_dump_directories_are_created_at_start) {
    const kel::testing::scoped_test_directory directory;
    const auto path = directory.path() / "logs" / "dumps" / "dump.txt";
    // The directories come from the writability check in init_error_handling, before the fault
    // happens.
    EXPECT_EQ(run_fault_child("divide-by-zero", path.string()).signal, SIGFPE);
    EXPECT_EQ(count_of(read_file(path), begin_banner), 1u);
}

TEST(fault_handler, unusable_dump_path_still_ends_with_the_signal) {
    const kel::testing::scoped_test_directory directory;
    // A path through a regular file: no directory can be made there.
    const auto blocker = directory.path() / "file";
    // The check of the dump path fails, but the handlers are installed before it and stay in
    // place, so the child must still end with the fault's signal.
    testing::write_file(blocker, "");
    EXPECT_EQ(run_fault_child("divide-by-zero", (blocker / "dump.txt").string()).signal, SIGFPE);
    EXPECT_EQ(read_file(blocker), "");
}

TEST(fault_handler, first_dump_path_stays_and_uninit_turns_dumps_off) {
    const kel::testing::scoped_test_directory directory;
    const boost::filesystem::path first = directory.path() / "first.txt";
    const boost::filesystem::path second = directory.path() / "second.txt";
    // The handlers and the dump path belong to the whole process, so a child keeps them away from
    // the other tests.
    const int status = testing::run_in_child([&] {
        // The second call must report success although it is ignored; an error from either call
        // ends the child with status 1.
        if (init_error_handling(first) || init_error_handling(second)) return 1;
        write_fault_dump("kept path");
        uninit_error_handling();
        // The path is empty by now, so this must add nothing to the first file.
        write_fault_dump("after uninit");
        struct sigaction action {};
        // A null new action only reads the current one. Status 2 means that uninit_error_handling
        // left a handler behind.
        sigaction(SIGSEGV, nullptr, &action);
        return action.sa_handler == SIG_DFL ? 0 : 2;
    });
    // The exit status has a meaning only if the child ended normally, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string dump = read_file(first);
    EXPECT_EQ(count_of(dump, begin_banner), 1u);
    EXPECT_NE(dump.find("\nError context:\nkept path\n"), std::string::npos);
    // The second call returns before its path is stored or checked, so this file must not even be
    // created.
    EXPECT_FALSE(boost::filesystem::exists(second));
}

}  // namespace
}  // namespace sys
}  // namespace kel
