#include "core/sys/daemonize.hpp"

#include "core/testing/program_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include <poll.h>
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

TEST(daemonize, detaches_into_a_new_session_in_the_same_directory) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        daemon_facts facts{};
        facts.daemonized = !daemonize();
        facts.session_leader = getsid(0) == getpid();
        facts.streams_at_null = is_null_device(0) && is_null_device(1) && is_null_device(2);
        if (getcwd(facts.directory, sizeof facts.directory) == nullptr) facts.directory[0] = '\0';
        (void)!write(report[1], &facts, sizeof facts);
        _exit(0);
    }
    close(report[1]);
    const int status = testing::wait_for_child(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent of the daemon ends with 0";

    pollfd readable{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    daemon_facts facts{};
    ASSERT_EQ(read(report[0], &facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
    close(report[0]);
    EXPECT_TRUE(facts.daemonized);
    EXPECT_TRUE(facts.session_leader);
    EXPECT_TRUE(facts.streams_at_null);
    char directory[PATH_MAX];
    ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
    EXPECT_EQ(std::string(facts.directory), directory);
}

}  // namespace
}  // namespace sys
}  // namespace kel
