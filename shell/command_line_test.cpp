/*
 * Checks how assemble_input builds one command text from words and a descriptor. The words are
 * joined by single blanks, and whatever the descriptor yields follows after one more blank, even
 * when there are no words. A false result means success, and a descriptor that cannot be read
 * gives true.
 */
#include "shell/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kel::sh {
namespace {

// A descriptor that reads `bytes` and then the end of input, like a file
// redirected to standard input.
class input_file {
public:
    explicit input_file(const std::string& bytes) : fd_(::memfd_create("kelsh-input", MFD_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd_, bytes.data(), bytes.size()));
        // The write leaves the offset at the end of the data; without the rewind the first read
        // would report the end of input at once.
        EXPECT_EQ(0, ::lseek(fd_, 0, SEEK_SET));
    }
    ~input_file() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(assemble_input, joins_words_and_appends_standard_input) {
    struct input_case {
        const char* name;
        std::vector<std::string> words;
        std::string standard_input;
        std::string expected;
    };
    const std::string big(40000, 'x');  // more than two reads
    const std::vector<input_case> cases = {
        {"nothing", {}, "", ""},
        {"words only", {"get", "foo"}, "", "get foo"},
        {"unknown options are words", {"put", "--fast", "-q", "x"}, "", "put --fast -q x"},
        {"file after words", {"put", "foo"}, "abc\r\n", "put foo abc\r\n"},
        {"binary file", {"put", "foo"}, std::string("\0\xff\0\n", 4), "put foo " + std::string("\0\xff\0\n", 4)},
        {"standard input only", {}, "get foo", " get foo"},
        {"large input", {"update", "big"}, big, "update big " + big},
    };
    for (const auto& c : cases) {
        const input_file file(c.standard_input);
        // A non-empty start value shows that the result replaces the old text: the case "nothing"
        // must end with an empty string.
        std::string input = "stale";
        EXPECT_FALSE(assemble_input(c.words, file.fd(), input)) << c.name;
        EXPECT_EQ(c.expected, input) << c.name;
    }
}

TEST(assemble_input, reads_nothing_from_a_terminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal on this system";
    ASSERT_EQ(0, ::grantpt(master));
    ASSERT_EQ(0, ::unlockpt(master));
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    std::string input;
    // Nothing is ever written to the master side, so a read from the terminal would block and the
    // test would hang instead of failing.
    EXPECT_FALSE(assemble_input({"get", "foo"}, terminal, input));
    EXPECT_EQ("get foo", input);
    ::close(terminal);
    ::close(master);
}

TEST(assemble_input, reports_a_failed_read) {
    // Reading a write-only descriptor fails, and /dev/null is no terminal, so the terminal
    // exception cannot hide the failure.
    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    std::string input;
    EXPECT_TRUE(assemble_input({"get", "foo"}, write_only, input));
    ::close(write_only);
}

}  // namespace
}  // namespace kel::sh
