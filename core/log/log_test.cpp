/*
 * Exercises logging from the call down to the outputs, with a capturing callback for many cases
 * and real files or a system log socket for others. The logger is process-wide and a second set-up
 * keeps the first, so a test must end its logger, through the scope of its log_capture or through
 * shutdown(), before the next one starts. The logger writes lines of its own, so the helpers pick
 * out messages that begin with "test ". Cases that change descriptor limits or mounts run in a
 * child process to leave the test program untouched.
 */
#include "core/log/log.hpp"

#include "core/log/setup.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::log {
namespace {

using testing::log_capture;

// Messages that the test logged itself, without the logger's own lines.
std::vector<std::string> test_messages(const log_capture& capture) {
    std::vector<std::string> result;
    for (auto& m : capture.messages()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (m.rfind("test ", 0) == 0) result.push_back(m);
    }
    return result;
}

TEST(log_levels, names_and_parsing) {
    const char* names[] = {"detailed", "debug", "info", "warning", "error", "panic"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(names[i], level_name(static_cast<log_level>(i)));
        log_level parsed = log_level::panic;
        EXPECT_TRUE(level_from_name(names[i], parsed));
        EXPECT_EQ(i, static_cast<int>(parsed));
    }
    EXPECT_STREQ("unknown", level_name(static_cast<log_level>(6)));
    EXPECT_STREQ("unknown", level_name(static_cast<log_level>(-1)));
    log_level unchanged = log_level::info;
    // The variable holds info beforehand, so the next check shows that a failed lookup does not
    // write to it.
    EXPECT_FALSE(level_from_name("verbose", unchanged));
    EXPECT_EQ(log_level::info, unchanged);
}

TEST(log_escape, writes_control_bytes_and_backslashes_as_hex) {
    EXPECT_EQ("plain alias", escape("plain alias"));
    // The length 11 is given because the zero byte would otherwise end the view after five
    // characters. The percent sign stays as it is: escaping does not make text usable as a format
    // string.
    EXPECT_EQ("a\\x0ab\\x09c\\x00d\\x7f\\x5c%s", escape(std::string_view("a\nb\tc\0d\x7f\\%s", 11)));
    // Both bytes of the accented letter are above 0x7f and must pass through unchanged.
    EXPECT_EQ("caf\xc3\xa9", escape("caf\xc3\xa9"));
}

TEST(log_call, without_a_logger_does_nothing) {
    // No logger exists yet, so this message must vanish rather than wait for the one created
    // below.
    log(log_level::panic, boost::format("test before"));
    flush();
    {
        log_capture capture;
        log(log_level::info, boost::format("test during"));
        EXPECT_EQ(std::vector<std::string>{"test during"}, test_messages(capture));
    }
    log(log_level::panic, boost::format("test after"));
    flush();
    // Shutting down with no logger left must be harmless too.
    shutdown();
}

TEST(log_call, drops_messages_below_the_threshold) {
    log_capture capture(log_level::panic);
    log(log_level::panic, boost::format("test panic"));
    log(log_level::error, boost::format("test error"));
    EXPECT_EQ(std::vector<std::string>{"test panic"}, test_messages(capture));
}

TEST(log_call, second_logger_setup_keeps_the_first) {
    log_capture capture(log_level::error);
    // Both ways of setting up a logger are tried with the lowest threshold. If either replaced the
    // first logger or its threshold, "test info" would get through below.
    create_logger(log_level::detailed, std::chrono::seconds(1));
    config::logger configuration;
    configuration.log_level = log_level::detailed;
    init(configuration);
    log(log_level::info, boost::format("test info"));
    log(log_level::error, boost::format("test error"));
    EXPECT_EQ(std::vector<std::string>{"test error"}, test_messages(capture));
}

TEST(log_call, renders_cuts_and_tolerates_missing_arguments) {
    log_capture capture;
    // The second argument is left out on purpose; it must render as empty text, leaving the
    // trailing space, instead of throwing.
    log(log_level::info, boost::format("test %s and %s") % "one");
    log(log_level::info, boost::format("test %d%%") % 42);
    // Five characters of "test " and 1018 of x make the longest message that a record holds uncut.
    const std::string exact = "test " + std::string(1018, 'x');  // 1023 bytes
    log(log_level::info, boost::format("%s") % exact);
    // One byte more, 1024 in all, loses just the added "y", so both messages arrive equal.
    log(log_level::info, boost::format("%s") % (exact + "y"));
    const auto messages = test_messages(capture);
    ASSERT_EQ(4u, messages.size());
    EXPECT_EQ("test one and ", messages[0]);
    EXPECT_EQ("test 42%", messages[1]);
    EXPECT_EQ(exact, messages[2]);
    EXPECT_EQ(exact, messages[3]);
}

TEST(log_call, records_carry_the_calling_thread) {
    log_capture capture;
    std::uint32_t worker_id = 0;
    std::thread worker([&] {
        // The worker writes this variable and the test reads it after join(), which orders the two
        // without a lock.
        worker_id = static_cast<std::uint32_t>(::gettid());
        log(log_level::info, boost::format("test from worker"));
    });
    worker.join();
    const auto records = capture.records();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [](const auto& record) { return record.message == "test from worker"; });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->thread_id, worker_id);
}

// The same callback added twice shows how batches reach the outputs: each
// output gets a whole batch of up to 1000 records before the next output.
TEST(logger, writes_in_batches_to_every_output_in_order) {
    log_capture capture;
    add_callback_output(&log_capture::record);
    // Drops what was captured during set-up, so that the counts below start from zero.
    capture.clear();
    for (int i = 0; i < 2500; ++i) log(log_level::info, boost::format("test %d") % i);
    const auto messages = test_messages(capture);
    // 2500 messages reach two outputs, which makes 5000 entries.
    ASSERT_EQ(5000u, messages.size());
    std::size_t index = 0;
    for (const int batch : {1000, 1000, 500}) {
        // Both copies of the earlier batches are already counted in the index, so half of it is
        // the first message number of this batch: 0, 2000 / 2 = 1000, then 4000 / 2 = 2000.
        const int first = static_cast<int>(index / 2);
        for (int copy = 0; copy < 2; ++copy) {
            for (int i = 0; i < batch; ++i) {
                ASSERT_EQ("test " + std::to_string(first + i), messages[index]) << index;
                ++index;
            }
        }
    }
}

TEST(logger, shutdown_writes_everything_queued_and_then_the_stop_lines) {
    {
        // The inner scope ends the capture, and its logger with it, before the delivered records
        // are examined.
        log_capture capture;
        capture.clear();
        for (int i = 0; i < 10; ++i) log(log_level::info, boost::format("test %d") % i);
    }
    const auto records = log_capture::delivered();
    // Stops the test here when records are missing, since the loop below indexes the first ten
    // unchecked.
    ASSERT_GE(records.size(), 12u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ("test " + std::to_string(i), records[i].message);
    std::vector<std::string> rest;
    for (std::size_t i = 10; i < records.size(); ++i) rest.push_back(records[i].message);
    // The first four lines belong to one complete stop; the last two come from a second request
    // that finds the service already stopped. The order is part of the expectation.
    const std::vector<std::string> expected = {
        "requested asynchronous logger scheduled task service stop",
        "stopping asynchronous logger scheduled task service",
        "exiting asynchronous logger scheduled task thread",
        "asynchronous logger scheduled task service stopped",
        "requested asynchronous logger scheduled task service stop",
        "asynchronous logger scheduled task service already stopped",
    };
    EXPECT_EQ(expected, rest);
}

std::vector<std::string> read_lines(const boost::filesystem::path& path) {
    // A file that cannot be opened gives an empty list, so callers see a missing file as one
    // without lines.
    std::ifstream in(path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message field of a file line (the fifth tab-separated field).
std::string file_message(const std::string& line) {
    std::size_t position = 0;
    // Each round moves just past the next tab, so four rounds end at the message. The line must
    // contain those four tabs.
    for (int field = 0; field < 4; ++field) position = line.find('\t', position) + 1;
    return line.substr(position);
}

TEST(file_output, appends_lines_and_recreates_a_removed_file_and_directory) {
    testing::scoped_test_directory directory;
    const auto path = directory.path() / "logs" / "kel.log";
    config::logger configuration;
    configuration.log_files = {path, path};  // the same path twice: every line twice
    // With an hour between periodic drains, the explicit flush() and shutdown() decide when
    // batches are written.
    configuration.flush_interval = std::chrono::hours(1);
    init(configuration);
    log(log_level::info, boost::format("test first"));
    flush();
    // The flush above has already created the directory and the file, so this removes them between
    // two batches.
    boost::filesystem::remove_all(directory.path() / "logs");
    log(log_level::warning, boost::format("test second"));
    shutdown();

    // The file was created again with the batch after the removal only.
    std::vector<std::string> messages;
    for (const auto& line : read_lines(path)) {
        if (file_message(line).rfind("test ", 0) == 0) messages.push_back(file_message(line));
    }
    // The first message went with the removed file, and the second appears twice because the path
    // is listed twice.
    EXPECT_EQ((std::vector<std::string>{"test second", "test second"}), messages);
    const auto lines = read_lines(path);
    ASSERT_FALSE(lines.empty());
    // The date and time take 23 characters and the tab one, so the process id starts at index 24
    // and runs to the next tab.
    EXPECT_EQ(std::to_string(::getpid()), lines[0].substr(24, lines[0].find('\t', 24) - 24));
    // The first line of the recreated file is the warning; its name is centred in 10 with two
    // spaces before and one after.
    EXPECT_NE(std::string::npos, lines[0].find("\t  warning \t"));
}

// The test's own messages in the log file at `path`.
std::vector<std::string> test_file_messages(const boost::filesystem::path& path) {
    std::vector<std::string> messages;
    for (const auto& line : read_lines(path)) {
        if (file_message(line).rfind("test ", 0) == 0) messages.push_back(file_message(line));
    }
    return messages;
}

// The file stays open between batches; one that another program renamed
// keeps the lines written before, and the next batch starts a new file at
// the path.
TEST(file_output, a_rotated_file_keeps_its_lines_and_the_next_batch_starts_a_new_one) {
    testing::scoped_test_directory directory;
    const auto path = directory.path() / "kel.log";
    const auto rotated = directory.path() / "kel.log.1";
    config::logger configuration;
    configuration.log_files = {path};
    configuration.flush_interval = std::chrono::hours(1);
    init(configuration);
    log(log_level::info, boost::format("test before"));
    // The first message must be on disk before the rename, or it would land in the new file.
    flush();
    boost::filesystem::rename(path, rotated);
    log(log_level::info, boost::format("test after"));
    shutdown();
    EXPECT_EQ(std::vector<std::string>{"test before"}, test_file_messages(rotated));
    EXPECT_EQ(std::vector<std::string>{"test after"}, test_file_messages(path));
}

// A process that runs out of descriptors before the first batch still
// writes the lines logged until then.
TEST(file_output, lines_logged_before_the_first_batch_survive_the_descriptor_limit) {
    testing::scoped_test_directory directory;
    const auto path = directory.path() / "kel.log";
    // The limit applies to the whole process, so it is lowered in a child; the exit codes 2 and 3
    // tell which limit call failed.
    const int status = testing::run_in_child([&] {
        config::logger configuration;
        configuration.log_files = {path};
        configuration.flush_interval = std::chrono::hours(1);
        // The undefined-behaviour sanitizer checks the logger thread's type
        // the first time it starts, through a pipe: a start and a stop
        // before the limit make that check while descriptors are free.
        init(configuration);
        shutdown();
        init(configuration);
        log(log_level::info, boost::format("test before the limit"));
        rlimit none{0, 0};
        if (::getrlimit(RLIMIT_NOFILE, &none) != 0) return 2;
        // A soft limit of 0 forbids new descriptors but leaves open ones usable, so the lines can
        // be written only through a file opened before this point.
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 3;
        // This is the first drain after the message was logged, and it runs with the limit in
        // force.
        shutdown();
        return 0;
    });
    // Tells a normal exit from death by a signal; the exit code has a meaning only in the first
    // case.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::vector<std::string>{"test before the limit"}, test_file_messages(path));
}

TEST(file_output, an_empty_path_is_refused_after_earlier_outputs) {
    testing::scoped_test_directory directory;
    config::logger configuration;
    configuration.log_files = {directory.path() / "a.log", boost::filesystem::path()};
    // The exception leaves the logger and its first output in place, so the message below is still
    // written and shutdown() is still needed.
    EXPECT_THROW(init(configuration), std::invalid_argument);
    log(log_level::info, boost::format("test kept"));
    shutdown();
    const auto lines = read_lines(directory.path() / "a.log");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return file_message(line) == "test kept"; }));
}

TEST(log_setup, the_console_output_is_added_once) {
    log_capture capture;
    open_console_output();
    open_console_output();
    const auto messages = capture.messages();
    // The announcement stands for an added output, so a second one would mean that console lines
    // are doubled.
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(), "will log to the console"));
}

// Adds the system log output twice in a child that has a private /dev whose
// "log" socket the child owns, so nothing reaches the host's system log;
// 0 when the output was added once and its lines arrived, 77 when the child
// cannot have a private /dev (not root).
int add_syslog_output_twice_in_a_private_dev() {
    // The order matters: the new mount namespace comes first, then private propagation, so that
    // the tmpfs put over /dev does not spread to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        return 77;
    }
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    // The socket must be bound before the output is opened, so that the logger finds a receiver at
    // the path.
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;

    log_capture capture;
    open_syslog_output();
    open_syslog_output();
    const auto messages = capture.messages();
    if (std::count(messages.begin(), messages.end(), "will log to syslog") != 1) return 3;
    // Other log lines may arrive first, so datagrams are read until the expected one turns up. The
    // ten-second limit on each wait turns a missing line into code 4 instead of a hang.
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return 4;
        char datagram[1024];
        const ssize_t size = ::recv(socket, datagram, sizeof datagram, 0);
        if (size <= 0) return 5;
        if (std::string(datagram, static_cast<std::size_t>(size)).find("will log to syslog") != std::string::npos) {
            return 0;
        }
    }
}

TEST(log_setup, the_syslog_output_is_added_once_and_writes_to_the_system_log_socket) {
    const int status = testing::run_in_child(add_syslog_output_twice_in_a_private_dev);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Code 77 means that the private /dev could not be set up, which says nothing about the
    // logger, so the test is skipped.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a private /dev";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(logger, many_threads_log_at_once_and_lose_nothing) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    log_capture capture;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                log(log_level::info, boost::format("test %d %d") % t % i);
                // Each thread flushes at 0, 500, 1000 and 1500, so drains from several threads
                // compete with each other and with messages still being queued.
                if (i % 500 == 0) flush();
            }
        });
    }
    for (auto& worker : workers) worker.join();

    std::vector<int> next(threads, 0);
    for (const auto& message : test_messages(capture)) {
        // Skips the five characters of "test " to reach the thread and message numbers.
        std::istringstream in(message.substr(5));
        int t = 0;
        int i = 0;
        in >> t >> i;
        // Threads may interleave freely, but within one thread the numbers must rise by one; a
        // gap, a repeat or a swap fails here.
        ASSERT_EQ(next[t], i) << "records of one thread keep their order";
        ++next[t];
    }
    // Catches messages lost at the end of a thread's run, which leave no gap for the loop above to
    // notice.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(per_thread, next[t]);
}

// Threads that still log while the logger is shut down must neither crash
// nor touch the destroyed logger (the sanitizer build checks the latter).
TEST(logger, shutdown_races_safely_with_late_log_calls) {
    // The outcome depends on timing, so the race is repeated with a fresh logger in each round.
    for (int round = 0; round < 20; ++round) {
        create_logger(log_level::info, std::chrono::seconds(1));
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&stop] {
                while (!stop.load()) {
                    log(log_level::info, boost::format("test late"));
                    flush();
                }
            });
        }
        // The workers are told to stop only after this returns, so their calls can fall before,
        // during and after the shutdown. They are joined before the flag they refer to goes out of
        // scope.
        shutdown();
        stop = true;
        for (auto& worker : workers) worker.join();
    }
}

}  // namespace
}  // namespace kel::log
