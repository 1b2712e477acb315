/*
 * Exercises the path checks on real files and directories below a test directory, looking both at
 * the error returned and at what is left on disk. Cases that depend on a permission refusal run
 * the check in an unprivileged child and read its verdict from the exit status, after the paths
 * involved were handed to the child's user.
 */
#include "core/log/path_check.hpp"

#include "core/testing/program_runner.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace kel::sys {
namespace {

namespace fs = boost::filesystem;
using boost::system::errc::errc_t;

class log_path_check_test : public ::testing::Test {
protected:
    fs::path path(const char* relative) const { return directory_.path() / relative; }

    // The text lets a test see whether a check truncated the file. Permissions are set after
    // writing, so a read-only file can still be filled.
    void make_file(const fs::path& p, fs::perms permissions = fs::owner_read | fs::owner_write) const {
        std::ofstream(p.string()) << "kept";
        fs::permissions(p, permissions);
    }

    // Counts direct children only, which is enough to reveal a test file left behind.
    std::size_t entries(const fs::path& p) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
    }

    // As root, hands `paths` to the id that run_unprivileged takes.
    static void give_to_unprivileged_user(const std::vector<fs::path>& paths) {
        // Without root the paths already belong to the user running the test, and chown to another
        // id would fail.
        if (::geteuid() != 0) return;
        for (const auto& p : paths) {
            ASSERT_EQ(0, ::chown(p.c_str(), testing::unprivileged_id, testing::unprivileged_id)) << p;
        }
    }

    testing::scoped_test_directory directory_;
};

TEST_F(log_path_check_test, missing_directories_are_created_without_a_test_file) {
    EXPECT_FALSE(check_file_writable(path("a/b/kel.log"), true));
    EXPECT_TRUE(fs::is_directory(path("a/b")));
    // The directory was missing, so creating it is the whole check and no test file is tried in
    // it.
    EXPECT_EQ(0u, entries(path("a/b")));

    EXPECT_EQ(errc_t::no_such_file_or_directory, check_directory_writable(path("c"), false).value());
    EXPECT_FALSE(fs::exists(path("c")));
}

TEST_F(log_path_check_test, a_writable_directory_passes_and_keeps_no_test_file) {
    EXPECT_FALSE(check_directory_writable(directory_.path(), false));
    // The missing file sends the check to its parent, where the test file is created and removed;
    // "new.log" itself is not created.
    EXPECT_FALSE(check_file_writable(path("new.log"), false));
    EXPECT_EQ(0u, entries(directory_.path()));
}

TEST_F(log_path_check_test, existing_files_are_opened_for_appending) {
    make_file(path("kel.log"));
    EXPECT_FALSE(check_file_writable(path("kel.log"), true));
    std::ifstream in(path("kel.log").string());
    std::string content;
    in >> content;
    EXPECT_EQ("kept", content);
}

// Root may write anything, so these checks run in a child that gives up
// root; the test's files then belong to the id it takes, and only their
// permission bits refuse.
TEST_F(log_path_check_test, a_read_only_existing_file_is_refused) {
    make_file(path("kel.log"), fs::owner_read);
    give_to_unprivileged_user({directory_.path(), path("kel.log")});
    // The lambda's result comes back as the exit status: 0 when the check refused with
    // permission_denied, 1 for any other outcome.
    const int status = testing::run_unprivileged(
        [&] { return check_file_writable(path("kel.log"), true) == errc_t::permission_denied ? 0 : 1; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(log_path_check_test, a_read_only_directory_is_refused_without_leftovers) {
    fs::create_directory(path("locked"));
    // Read and execute let the owner list and enter the directory, but without the write bit no
    // file can be created in it.
    fs::permissions(path("locked"), fs::owner_read | fs::owner_exe);
    give_to_unprivileged_user({directory_.path(), path("locked")});
    const int status = testing::run_unprivileged([&] {
        // Distinct results tell which check went wrong: 1 for the directory itself, 2 for a file
        // inside it. The directory exists, so passing true creates nothing here.
        if (check_directory_writable(path("locked"), true) != errc_t::permission_denied) return 1;
        if (check_file_writable(path("locked/kel.log"), true) != errc_t::permission_denied) return 2;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(0u, entries(path("locked")));
}

TEST_F(log_path_check_test, wrong_kinds_of_path_are_invalid) {
    make_file(path("plain"));
    fs::create_symlink(path("plain"), path("link"));
    // A check that followed this link would find no file, test the writable parent and succeed.
    // Looking at the link itself gives invalid_argument.
    fs::create_symlink(path("nowhere"), path("dangling"));
    EXPECT_EQ(errc_t::invalid_argument, check_file_writable(directory_.path(), true).value());
    EXPECT_EQ(errc_t::invalid_argument, check_directory_writable(path("plain"), true).value());
    EXPECT_EQ(errc_t::invalid_argument, check_file_writable(path("link"), true).value());
    EXPECT_EQ(errc_t::invalid_argument, check_file_writable(path("dangling"), true).value());
    EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(log_path_check_test, a_bare_name_is_tested_in_the_current_directory) {
    const auto previous = fs::current_path();
    fs::current_path(directory_.path());
    EXPECT_FALSE(check_file_writable("kel.log", false));
    // The current directory belongs to the whole process, so it is put back before the test ends.
    // The check above is an EXPECT, which lets this line run even when it fails.
    fs::current_path(previous);
    EXPECT_EQ(0u, entries(directory_.path()));
}

TEST_F(log_path_check_test, log_paths_stop_at_the_first_bad_one) {
    // The first path passes by creating "one", the second fails because it is a directory, and the
    // third is not reached, so "two" must not appear.
    const std::vector<fs::path> paths = {path("one/kel.log"), directory_.path(), path("two/kel.log")};
    fs::path failed;
    EXPECT_EQ(log::check_log_file_paths(paths, failed), boost::system::errc::invalid_argument);
    EXPECT_EQ(failed, directory_.path());
    EXPECT_TRUE(fs::exists(path("one")));
    EXPECT_FALSE(fs::exists(path("two")));
    fs::path untouched = "untouched";
    // An empty list succeeds without a check, and success leaves the output path as the caller set
    // it.
    EXPECT_FALSE(log::check_log_file_paths({}, untouched));
    EXPECT_EQ(untouched, "untouched");
}

}  // namespace
}  // namespace kel::sys
