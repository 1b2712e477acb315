// Runs a program as a child process for end-to-end tests.
//
// The child's standard input is read from a text given up front, and its
// standard output and error go to files in a directory the runner owns, so a
// child never blocks on a full pipe and a test can look at what it printed so
// far while it runs. Every wait is bounded: a child still running at the end
// of its wait is killed with SIGKILL and reported as timed out. The destructor
// kills and reaps a child that is still running, so no test leaves one behind.
// Failures to start throw std::system_error: they end the test, not the run.
#pragma once

#include "core/testing/scoped_test_directory.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kel::testing {

struct program_options {
    std::vector<std::string> arguments;
    std::string standard_input;
    // The child's working directory; empty keeps the test's own.
    std::string working_directory;
    // Variables set (NAME, value) in the child on top of the test's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // A file the child reads instead of `standard_input` (a pseudo-terminal,
    // say); empty reads `standard_input`.
    std::string standard_input_path;
    // An existing file the child appends its standard output to instead of
    // the runner's (a device such as /dev/full); it is not captured.
    std::string standard_output_path;
};

struct program_result {
    int exit_code = -1;      // the exit status, -1 when a signal ended the program
    int signal = 0;          // the signal that ended the program, 0 when it exited
    bool timed_out = false;  // killed because it outlived its wait
    std::string standard_output;
    std::string standard_error;
};

class running_program {
public:
    // Starts `program` (a path) with `options`.
    running_program(const std::string& program, const program_options& options);
    ~running_program();
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Sends `signal` to the program while it runs; does nothing once it ended.
    void send_signal(int signal) const noexcept;

    // What the program printed on each stream so far.
    std::string standard_output() const;
    std::string standard_error() const;

    // Waits until `text` appears in the program's standard output or error,
    // the program ends, or `limit` passes; returns whether the text appeared.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;

    // Waits until the program ends or `limit` passes, without reaping it;
    // returns whether it ended.
    bool ended_within(std::chrono::milliseconds limit) const;

    // Waits for the program to end, at most `limit`, killing it after that,
    // and returns how it ended with everything it printed.
    // REQUIRES: called at most once.
    program_result wait(std::chrono::milliseconds limit);

private:
    bool ended() const;

    scoped_test_directory files_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs `program` to its end, waiting at most `limit`.
program_result run_program(const std::string& program, const program_options& options,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `body` in a forked child that ends with body's result and returns the
// child's wait status; a child still running after `limit` is killed.
int run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The user and group id that run_unprivileged switches to ("nobody").
constexpr unsigned unprivileged_id = 65534;

// As run_in_child, but a child started as root first drops to
// unprivileged_id (groups, group, then user), so that checks of access
// rights hold as they do for any user; it ends with 125 when it cannot.
int run_unprivileged(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The wait status of `child`; a child still running after `limit` is killed
// (its status then says SIGKILL).
int wait_for_child(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kel::testing
