#include "core/sys/daemonize.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

// The report on the pipe: one byte, then the reason of a failure.
constexpr char outcome_started = '0';
constexpr char outcome_failed = '1';

boost::system::error_code errno_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

boost::system::error_code redirect_standard_streams() {
    const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0) return errno_error();
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (dup2(null_device, stream) < 0) {
            const auto error = errno_error();
            close(null_device);
            return error;
        }
    }
    close(null_device);
    return {};
}

void write_all(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// The parent's side: reads the daemon's report to its end and exits as it
// says.
[[noreturn]] void exit_with_report(int pipe) {
    std::string report;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    if (!report.empty() && report[0] == outcome_started) _exit(0);
    const std::string reason =
        report.empty() ? "the daemon ended before it reported its start" : report.substr(1);
    write_all(STDERR_FILENO, reason + "\n");
    _exit(1);
}

// Moves `fd` above the standard streams, which the daemon points at
// /dev/null: a process started with a standard stream closed gets such a
// descriptor from pipe2.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<pid_t> waited_daemon{0};
// Read by the signal handler below, which must not take a lock.
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The parent's stop signals end the daemon's start, whose report then ends
// the parent: the daemon, in a session of its own, no longer gets them.
// Keeps errno: the interrupted read of the report looks at it.
void forward_to_daemon(int signal_number) {
    const int saved_errno = errno;
    if (const pid_t daemon = waited_daemon.load()) kill(daemon, signal_number);
    errno = saved_errno;
}

}  // namespace

start_report::~start_report() {
    if (pipe_ >= 0) close(pipe_);
}

void start_report::started() { send(outcome_started, {}); }

void start_report::failed(const std::string& reason) { send(outcome_failed, reason); }

void start_report::send(char outcome, const std::string& reason) {
    if (pipe_ < 0) return;
    write_all(pipe_, outcome + reason);
    close(pipe_);
    pipe_ = -1;
}


boost::system::error_code daemonize(start_report& report) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return errno_error();
    for (int& end : ends) {
        if ((end = above_standard_streams(end)) < 0) return errno_error();
    }
    // Held back from the fork until the parent passes them on: one that came
    // in between would end the parent by its default action.
    sigset_t stops, old_mask;
    sigemptyset(&stops);
    for (int stop : forwarded_signals) sigaddset(&stops, stop);
    pthread_sigmask(SIG_BLOCK, &stops, &old_mask);
    const pid_t child = fork();
    if (child < 0) {
        const auto error = errno_error();
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        close(ends[0]);
        close(ends[1]);
        return error;
    }
    if (child > 0) {
        close(ends[1]);
        waited_daemon = child;
        struct sigaction forward {};
        forward.sa_handler = forward_to_daemon;
        sigemptyset(&forward.sa_mask);
        for (int stop : forwarded_signals) sigaction(stop, &forward, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        exit_with_report(ends[0]);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(ends[0]);
    report.pipe_ = ends[1];
    if (setsid() < 0) return errno_error();
    return redirect_standard_streams();
}

}  // namespace sys
}  // namespace kel
