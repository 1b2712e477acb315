/*
 * Starts a child with its standard streams redirected to files, watches it while it runs and
 * collects its wait status. The constructor prepares files, arguments and environment, then forks
 * and executes. Polling methods look at the child without reaping it, so that wait can still fetch
 * the status; wait then sets reaped_, after which the process id is no longer used. The free
 * functions at the end apply the same bounded wait to children forked without a new program.
 */
#include "core/testing/program_runner.hpp"

#include "core/raw_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace kel::testing {

namespace {

using clock = std::chrono::steady_clock;

std::string read_text(const boost::filesystem::path& path) {
    boost::system::error_code ignored;
    return sys::read_whole_file(path, ignored);
}

// Creates the file and fails if it already exists, so it suits only names that are new in the
// directory.
void write_text(const boost::filesystem::path& path, const std::string& text) {
    sys::file file;
    if (const auto error = file.open(path, sys::file::open_mode::create_new, 0600)) {
        throw std::system_error(error.value(), std::generic_category(), "creating " + path.string());
    }
    if (const auto error = sys::write_all(file.descriptor(), text.data(), text.size())) {
        throw std::system_error(error.value(), std::generic_category(), "writing " + path.string());
    }
}

// The result points into texts, which must stay alive and unchanged while the array is in use. The
// final null ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Waits until `child` ends or `deadline` passes; true when it ended. A
// process descriptor lets the wait sleep on the event itself; where the
// kernel has none, a short poll of waitpid stands in.
bool wait_until(pid_t child, clock::time_point deadline, int& status) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        // Checking before the deadline means a child that has already ended is reported even with
        // a limit of zero. Success also reaps the child, so its status can be fetched only here.
        if (::waitpid(child, &status, WNOHANG) == child) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            if (descriptor >= 0) ::close(descriptor);
            return false;
        }
        if (descriptor >= 0) {
            // The descriptor becomes readable when the child ends. An early return or an
            // interrupted poll does no harm, because the loop asks waitpid again; the cap of 1000
            // ms keeps the cast to int in range.
            pollfd ready{descriptor, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (descriptor >= 0) ::close(descriptor);
    return true;
}

int kill_and_reap(pid_t child) {
    int status = 0;
    ::kill(child, SIGKILL);
    // A signal arriving in the test process may interrupt the wait, which is then repeated so that
    // the child does not stay a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

running_program::running_program(const std::string& program, const program_options& options) {
    const auto captured_output = files_.path() / "stdout";
    const auto error = files_.path() / "stderr";
    const boost::filesystem::path input =
        options.standard_input_path.empty() ? files_.path() / "stdin" : options.standard_input_path;
    const boost::filesystem::path output =
        options.standard_output_path.empty() ? captured_output : options.standard_output_path;
    if (options.standard_input_path.empty()) write_text(input, options.standard_input);
    // Created even when output goes elsewhere, so that standard_output() finds an empty file. The
    // child opens its output files without O_CREAT and relies on them being there.
    write_text(captured_output, {});
    write_text(error, {});

    // Everything the child needs is built before the fork: between fork and
    // exec a child of a threaded process may only make plain system calls.
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        // The "=" makes the whole name match: PATH replaces "PATH=/bin" but leaves "PATH_EXTRA=1"
        // alone. Dropping the inherited entry keeps the child from seeing two values.
        for (const auto& [name, value] : options.environment) replaced |= entry.rfind(name + "=", 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);

    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "starting " + program);
    if (pid_ == 0) {
        // O_NOCTTY: a terminal given as input never becomes the test's own.
        const int in = ::open(input.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        // O_CLOEXEC closes this descriptor at execve, while the duplicate made on standard output
        // stays open.
        const int out = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int err = ::open(error.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        // The stream files are already open, so their relative paths refer to the test's
        // directory; a relative program path is resolved after this change. Failures from here on
        // reach the parent as exit code 127.
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

running_program::~running_program() {
    if (pid_ > 0 && !reaped_) kill_and_reap(pid_);
}

void running_program::send_signal(int signal) const noexcept {
    // Once reaped, the process id may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::string running_program::standard_output() const { return read_text(files_.path() / "stdout"); }

std::string running_program::standard_error() const { return read_text(files_.path() / "stderr"); }

bool running_program::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = clock::now() + limit;
    for (;;) {
        if (standard_output().find(text) != std::string::npos) return true;
        if (standard_error().find(text) != std::string::npos) return true;
        if (reaped_ || clock::now() >= deadline) return false;
        // The program may have printed the text after the searches above and then ended, so both
        // files are read once more before giving up.
        if (ended()) {
            // What it printed is all there is.
            return standard_output().find(text) != std::string::npos ||
                   standard_error().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool running_program::ended() const {
    if (reaped_) return true;
    siginfo_t ended{};
    // WNOWAIT leaves the status for wait to collect. With WNOHANG the call also returns 0 when
    // nothing has ended; si_pid then stays 0 and tells the cases apart.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_;
}

bool running_program::ended_within(std::chrono::milliseconds limit) const {
    const auto deadline = clock::now() + limit;
    for (;;) {
        if (ended()) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

program_result running_program::wait(std::chrono::milliseconds limit) {
    program_result result;
    int status = 0;
    if (!wait_until(pid_, clock::now() + limit, status)) {
        // A child killed here normally gives exit_code -1, signal 9 and timed_out true. If it
        // exits just before the kill, its own status is kept beside timed_out.
        status = kill_and_reap(pid_);
        result.timed_out = true;
    }
    reaped_ = true;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.standard_output = standard_output();
    result.standard_error = standard_error();
    return result;
}

program_result run_program(const std::string& program, const program_options& options,
                           std::chrono::milliseconds limit) {
    running_program child(program, options);
    // The result holds copies of the output, so it outlives the directory that is removed with
    // child.
    return child.wait(limit);
}

int wait_for_child(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until(child, clock::now() + limit, status)) status = kill_and_reap(child);
    return status;
}

int run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be written twice.
    if (child == 0) ::_exit(body());
    return wait_for_child(child, limit);
}

int run_unprivileged(const std::function<int()>& body, std::chrono::milliseconds limit) {
    return run_in_child(
        [&body] {
            // The user id goes last because changing the groups needs the root rights that setuid
            // gives up. A test not started as root runs body under its own user.
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0)) {
                return 125;
            }
            return body();
        },
        limit);
}

}  // namespace kel::testing
