/*
 * Runs the dump writers against real files in a scratch directory and compares the exact text they
 * leave. Most tests go through written_by, which opens a fresh file with open_dump_file, hands the
 * descriptor to one writer, closes it and reads the file back. The last three call append_dump
 * with a path instead and check what happens to the directory, to earlier content and to a link's
 * target.
 */
#include "core/sys/error_dump.hpp"

#include "core/sys/system_info.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <functional>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

using testing::read_file;

class error_dump_file : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the suite's first test, so no writer runs unprepared.
    static void SetUpTestSuite() { error_dump::prepare(); }

    // What the writer puts into a fresh dump file.
    std::string written_by(const std::function<void(int)>& writer) {
        // Each call gets its own name (dump1, dump2 and so on). open_dump_file appends, so a
        // reused name would return the earlier writer's text as well.
        const boost::filesystem::path path = directory_.path() / ("dump" + std::to_string(++files_));
        const int fd = error_dump::open_dump_file(path.c_str());
        // An ASSERT macro returns without a value and cannot be used in a function that returns a
        // string, so a failed open is recorded and the test goes on.
        EXPECT_GE(fd, 0);
        writer(fd);
        close(fd);
        return read_file(path);
    }

    kel::testing::scoped_test_directory directory_;
    int files_ = 0;
};

TEST_F(error_dump_file, banners_and_text) {
    EXPECT_EQ(written_by(error_dump::write_begin_banner), "\n-- BEGIN KELDARAN ERROR DUMP --\n");
    EXPECT_EQ(written_by(error_dump::write_end_banner), "\n-- END KELDARAN ERROR DUMP --\n");
    EXPECT_EQ(written_by([](int fd) { error_dump::write_text(fd, "\nError context:\n"); }), "\nError context:\n");
}

TEST_F(error_dump_file, backtrace_frames) {
    // Addresses are printed with sixteen digits: 0x1234 needs twelve leading zeros, the second
    // four, and UINTPTR_MAX none.
    void* frames[] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xdeadbeefcafe),
                      reinterpret_cast<void*>(UINTPTR_MAX)};
    const char* one_name[] = {"kel::sys::fault()"};
    // With a frame count of zero the name that is passed must not appear.
    EXPECT_EQ(written_by([&](int fd) { error_dump::write_backtrace(fd, frames, 0, one_name, 1); }),
              "\nNo backtrace available.\n");
    // One name for three frames: the second and third lie past name_count and must not be looked
    // up in one_name.
    EXPECT_EQ(written_by([&](int fd) { error_dump::write_backtrace(fd, frames, 3, one_name, 1); }),
              "\nBacktrace:\n"
              " + from address - 0x0000000000001234 - kel::sys::fault()\n"
              " + from address - 0x0000deadbeefcafe - (symbol missing)\n"
              " + from address - 0xffffffffffffffff - (symbol missing)\n");
    EXPECT_EQ(written_by([](int fd) { error_dump::write_backtrace_frame(fd, 0xff, ""); }),
              " + from address - 0x00000000000000ff - (symbol missing)\n");
}

TEST_F(error_dump_file, process_version_and_system_lines) {
    // The writer runs in this process, so getpid gives the id it must print. regex_match has to
    // cover the whole text, so an extra line would fail too.
    const std::regex process_line("The error occurred on \\d{4}\\.\\d\\d\\.\\d\\d-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3} "
                                  "in the process id " + std::to_string(getpid()) + "\n");
    EXPECT_TRUE(std::regex_match(written_by(error_dump::write_process_info), process_line));

    const std::string versions = written_by(error_dump::write_version_info);
    EXPECT_EQ(versions.find(std::string("keldaran version ") + version_text + " build " + build_identifier + "\n"), 0u);
    EXPECT_TRUE(std::regex_search(versions, std::regex("\nBoost libraries version 1\\.\\d+\\.\\d+\n")));
    EXPECT_TRUE(std::regex_search(versions, std::regex("\nIntel tbb \\d+\\.\\d+ - interface \\d+\\.\\d+ - \\d+\\.0 "
                                                       "compatible - runtime interface \\d+\\.\\d+\n$")));

    // The system description may hold characters that a regular expression treats specially. Each
    // of ( ) . + gets a backslash, so that 5.15 becomes 5\.15 and matches only itself.
    const std::regex system_lines("Virtual memory: \\d+/\\d+\nPhysical memory: \\d+/\\d+\nOperating system: " +
                                  std::regex_replace(os_description(), std::regex("[().+]"), "\\$&") + "\n");
    EXPECT_TRUE(std::regex_match(written_by(error_dump::write_system_info), system_lines));
}

TEST_F(error_dump_file, whole_dump_is_framed) {
    const std::string dump = written_by([](int fd) { error_dump::write_dump(fd, "The thread used up its stack."); });
    EXPECT_EQ(dump.find("\n-- BEGIN KELDARAN ERROR DUMP --\nThe error occurred on "), 0u);
    EXPECT_NE(dump.find("\nOperating system: "), std::string::npos);
    // One string pins how the sections join: a blank line before each heading and a line end after
    // the description. It stops at 0x because the frame addresses differ from run to run.
    EXPECT_NE(dump.find("\n\nError context:\nThe thread used up its stack.\n\nBacktrace:\n + from address - 0x"),
              std::string::npos);
    const std::string end = "\n-- END KELDARAN ERROR DUMP --\n";
    // The last end banner must start exactly its own length before the end, so nothing may follow
    // it.
    EXPECT_EQ(dump.rfind(end), dump.size() - end.size());
    EXPECT_EQ(dump.find('\r'), std::string::npos);
}

TEST_F(error_dump_file, empty_path_writes_nothing) {
    const boost::filesystem::path previous = boost::filesystem::current_path();
    // A relative file name would be resolved here, so a file made by mistake would show up in the
    // empty directory.
    boost::filesystem::current_path(directory_.path());
    error_dump::append_dump("", "nothing");
    // The working directory belongs to the whole process and is put back for the tests that
    // follow.
    boost::filesystem::current_path(previous);
    EXPECT_TRUE(boost::filesystem::is_empty(directory_.path()));
}

TEST_F(error_dump_file, appends_after_earlier_content_with_owner_only_access) {
    const boost::filesystem::path path = directory_.path() / "kel_error_dump.txt";
    error_dump::append_dump(path.c_str(), "first");
    const std::string first = read_file(path);
    error_dump::append_dump(path.c_str(), "second");
    const std::string both = read_file(path);
    EXPECT_EQ(both.compare(0, first.size(), first), 0);
    // The search starts where the first dump ended, so only the appended part can satisfy it.
    EXPECT_NE(both.find("\nError context:\nsecond\n", first.size()), std::string::npos);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(error_dump_file, does_not_follow_a_symbolic_link) {
    const boost::filesystem::path target = directory_.path() / "target";
    const boost::filesystem::path link = directory_.path() / "link";
    { std::ofstream(target.string()) << "kept"; }
    boost::filesystem::create_symlink(target, link);
    // If the link were followed, the dump would be added after "kept" in the target.
    error_dump::append_dump(link.c_str(), "redirected");
    EXPECT_EQ(read_file(target), "kept");
}

}  // namespace
}  // namespace sys
}  // namespace kel
