#include "core/sys/daemonize.hpp"

#include "core/testing/program_runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

// What the daemon reports about itself.
struct daemon_facts {
    bool daemonized;
    bool session_leader;
    bool streams_at_null;
    char directory[PATH_MAX];
};

bool is_null_device(int fd) {
    struct stat stream {}, null_device {};
    return fstat(fd, &stream) == 0 && stat("/dev/null", &null_device) == 0 && stream.st_rdev == null_device.st_rdev &&
           S_ISCHR(stream.st_mode);
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The first child `process` has within `limit`, 0 if none; polls without
// pausing, so that the caller learns of a fork at once.
pid_t first_child_within(pid_t process, std::chrono::milliseconds limit) {
    const std::string id = std::to_string(process);
    const std::string children_file = "/proc/" + id + "/task/" + id + "/children";
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        std::ifstream children(children_file);
        if (pid_t child = 0; children >> child) return child;
    }
    return 0;
}

void pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int last_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

// Keeps `cpu` busy while it lives: a process pinned there at the lowest
// priority then runs in short, rare slices, which stretches every step it
// takes.
class busy_cpu {
public:
    explicit busy_cpu(int cpu)
        : spinner_([this, cpu] {
              pin_to_cpu(cpu);
              while (!done_.load(std::memory_order_relaxed)) {
              }
          }) {}
    ~busy_cpu() {
        done_ = true;
        spinner_.join();
    }
    busy_cpu(const busy_cpu&) = delete;
    busy_cpu& operator=(const busy_cpu&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread spinner_;
};

// The daemon's side of the stop tests: blocks `stop`, runs `while_blocked`,
// and reports "stopped" once `stop` comes, "no signal came" if it does not
// within ten seconds.
void report_the_stop(start_report& report, int stop, const std::function<void()>& while_blocked = {}) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, stop);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (while_blocked) while_blocked();
    const timespec limit{10, 0};
    report.failed(sigtimedwait(&stops, nullptr, &limit) == stop ? "stopped" : "no signal came");
}

struct parent_outcome {
    int exit_code;
    std::string standard_error;
};

// How the process that daemonizes starts, and what the test does while
// the daemon's parent waits.
struct child_setup {
    std::vector<int> closed_streams;              // closed before daemonizing
    std::function<void(pid_t parent)> meanwhile;  // runs in the test's process
    std::function<void()> before_daemonizing;     // runs in the child
};

// Forks a process that daemonizes and then runs `daemon_part` with its
// report; returns how the parent of the daemon ended and what it wrote to
// its standard error.
parent_outcome daemonize_in_child(const std::function<void(start_report&)>& daemon_part,
                                  const child_setup& setup = {}) {
    int errors[2];
    if (pipe(errors) != 0) return {-1, "pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(errors[0]);
        dup2(errors[1], STDERR_FILENO);
        close(errors[1]);
        for (const int stream : setup.closed_streams) close(stream);
        if (setup.before_daemonizing) setup.before_daemonizing();
        start_report report;
        if (!daemonize(report)) daemon_part(report);
        _exit(0);
    }
    close(errors[1]);
    if (setup.meanwhile) setup.meanwhile(child);
    const int status = testing::wait_for_child(child);
    parent_outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_to_end(errors[0])};
    close(errors[0]);
    return outcome;
}

TEST(daemonize, detaches_into_a_new_session_in_the_same_directory) {
    int facts_pipe[2];
    ASSERT_EQ(pipe(facts_pipe), 0);
    const parent_outcome parent = daemonize_in_child([&](start_report& report) {
        daemon_facts facts{};
        facts.daemonized = true;
        facts.session_leader = getsid(0) == getpid();
        facts.streams_at_null = is_null_device(0) && is_null_device(1) && is_null_device(2);
        if (getcwd(facts.directory, sizeof facts.directory) == nullptr) facts.directory[0] = '\0';
        (void)!write(facts_pipe[1], &facts, sizeof facts);
        report.started();
    });
    close(facts_pipe[1]);
    EXPECT_EQ(parent.exit_code, 0);

    pollfd readable{facts_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    daemon_facts facts{};
    ASSERT_EQ(read(facts_pipe[0], &facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
    close(facts_pipe[0]);
    EXPECT_TRUE(facts.daemonized);
    EXPECT_TRUE(facts.session_leader);
    EXPECT_TRUE(facts.streams_at_null);
    char directory[PATH_MAX];
    ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
    EXPECT_EQ(std::string(facts.directory), directory);
}

// The parent of the daemon ends only once the daemon has said how its start
// went, and ends as it said.
TEST(daemonize, the_parent_ends_with_the_start_result_of_the_daemon) {
    struct row {
        const char* name;
        std::function<void(start_report&)> daemon_part;
        int exit_code;
        const char* standard_error;
    };
    const std::vector<row> rows = {
        {"started", [](start_report& r) { r.started(); }, 0, ""},
        {"failed", [](start_report& r) { r.failed("the port is busy"); }, 1, "the port is busy\n"},
        {"only the first report counts",
         [](start_report& r) {
             r.failed("first");
             r.started();
         },
         1, "first\n"},
        {"ended without a report", [](start_report&) {}, 1, "the daemon ended before it reported its start\n"},
    };
    for (const row& r : rows) {
        const parent_outcome parent = daemonize_in_child(r.daemon_part);
        EXPECT_EQ(parent.exit_code, r.exit_code) << r.name;
        EXPECT_EQ(parent.standard_error, r.standard_error) << r.name;
    }
}

// A process started with standard input and output closed gets its report
// pipe there; the daemon points those streams at /dev/null, and the report
// still reaches the parent.
TEST(daemonize, the_report_reaches_the_parent_when_standard_streams_were_closed) {
    const parent_outcome parent = daemonize_in_child([](start_report& r) { r.failed("the store is locked"); },
                                                     {{STDIN_FILENO, STDOUT_FILENO}, {}, {}});
    EXPECT_EQ(parent.exit_code, 1);
    EXPECT_EQ(parent.standard_error, "the store is locked\n");
}

// Ctrl+C reaches the waiting parent, not the daemon in its own session: the
// parent passes it on, and the daemon's start report then ends the parent.
TEST(daemonize, the_waiting_parent_passes_stop_signals_on_to_the_daemon) {
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const auto daemon_part = [&](start_report& r) {
            close(ready[0]);
            report_the_stop(r, stop, [&] { (void)!write(ready[1], "r", 1); });
        };
        // The signal goes out once the daemon waits for it, so that the
        // daemon reports the stop rather than ending by it.
        const auto send_when_ready = [&](pid_t parent) {
            close(ready[1]);
            pollfd readable{ready[0], POLLIN, 0};
            char byte = 0;
            if (poll(&readable, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1) kill(parent, stop);
            close(ready[0]);
        };
        const parent_outcome parent = daemonize_in_child(daemon_part, {{}, send_when_ready, {}});
        EXPECT_EQ(parent.exit_code, 1) << stop;
        EXPECT_EQ(parent.standard_error, "stopped\n") << stop;
    }
}

// A stop signal that reaches the parent right after the fork, before it
// passes signals on, is passed on all the same: the parent ends with the
// daemon's outcome, never by the signal. The parent runs slowly, at a low
// priority on a busy CPU, and is signalled as soon as it has a child.
TEST(daemonize, a_stop_signal_right_after_the_fork_is_passed_on) {
    const int cpu = last_allowed_cpu();
    const busy_cpu spinner(cpu);
    const std::array stops{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int round = 0; round < 10; ++round) {
        const int stop = stops[static_cast<std::size_t>(round) % stops.size()];
        child_setup slow_parent;
        slow_parent.before_daemonizing = [cpu] {
            pin_to_cpu(cpu);
            setpriority(PRIO_PROCESS, 0, 5);
            const rlimit no_core_dump{0, 0};
            setrlimit(RLIMIT_CORE, &no_core_dump);
        };
        pid_t daemon = 0;
        slow_parent.meanwhile = [stop, &daemon](pid_t parent) {
            if ((daemon = first_child_within(parent, std::chrono::seconds(10))) != 0) kill(parent, stop);
        };
        const parent_outcome parent =
            daemonize_in_child([stop](start_report& r) { report_the_stop(r, stop); }, slow_parent);
        // A daemon whose parent is gone would wait for a stop that never comes.
        if (parent.exit_code != 1 && daemon != 0) kill(daemon, SIGKILL);
        ASSERT_NE(daemon, 0) << "round " << round << ": the parent forked no daemon within 10 s";
        ASSERT_EQ(parent.exit_code, 1) << "round " << round << ": the parent ended by signal " << stop;
        // The daemon may get the signal before it waits for it, and end by it.
        EXPECT_TRUE(parent.standard_error == "stopped\n" ||
                    parent.standard_error == "the daemon ended before it reported its start\n")
            << parent.standard_error;
    }
}

TEST(daemonize, an_unconnected_report_ignores_every_call) {
    start_report report;
    report.failed("nobody listens");
    report.started();
}

}  // namespace
}  // namespace sys
}  // namespace kel
