/*
 * Exercises file, write_all and read_whole_file on real files and checks the bytes, permissions
 * and error codes that result. The fixture is built anew for each test, so each gets its own
 * directory and short names such as "x" cannot clash between tests. Most tests open through
 * file::open but move bytes with plain system calls on its descriptor, which keeps the checks on
 * the open mode itself. A successful open returns an error code that converts to false, hence
 * ASSERT_FALSE around opens that must work.
 */
#include "core/raw_file.hpp"

#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kel::sys {
namespace {

using open_mode = file::open_mode;

class raw_file_test : public ::testing::Test {
protected:
    boost::filesystem::path path(const char* name) const { return directory_.path() / name; }

    // A failed assertion returns from this helper only, so the calling test goes on after a short
    // or failed write.
    static void write_text(file& f, const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(f.descriptor(), text.data(), text.size()));
    }

    // Reads from offset 0 through its own descriptor, so a writer may still be open. One read
    // takes at most 4096 bytes, enough for the short texts here.
    static std::string read_all(const boost::filesystem::path& p) {
        file f;
        EXPECT_FALSE(f.open(p, open_mode::read));
        std::string text(4096, '\0');
        const ssize_t n = ::read(f.descriptor(), text.data(), text.size());
        // A failed read returns -1, which must become 0 before the cast to an unsigned size.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }

    testing::scoped_test_directory directory_;
};

TEST_F(raw_file_test, write_modes_keep_truncate_or_append) {
    const auto p = path("data");
    file f;
    ASSERT_FALSE(f.open(p, open_mode::write));
    write_text(f, "abcdef");
    // Reopening starts at offset 0 without truncating: "XY" replaces "ab" and "cdef" stays.
    ASSERT_FALSE(f.open(p, open_mode::write));
    write_text(f, "XY");
    EXPECT_EQ("XYcdef", read_all(p));

    ASSERT_FALSE(f.open(p, open_mode::append));
    write_text(f, "12");
    write_text(f, "34");
    EXPECT_EQ("XYcdef1234", read_all(p));

    ASSERT_FALSE(f.open(p, open_mode::write_truncate));
    f.close();
    EXPECT_EQ("", read_all(p));
}

TEST_F(raw_file_test, created_files_are_not_world_readable_and_close_on_exec) {
    const auto p = path("log");
    file f;
    ASSERT_FALSE(f.open(p, open_mode::append));
    struct stat status {};
    ASSERT_EQ(0, ::stat(p.c_str(), &status));
    // The mask covers group write (020) and all access for others (007): 0640 passes, 0644 leaves
    // 04. Group read is allowed.
    EXPECT_EQ(0u, status.st_mode & 0027) << "neither group-writable nor visible to others";
    EXPECT_TRUE(::fcntl(f.descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(raw_file_test, never_changes_permissions_of_an_existing_file) {
    const auto p = path("readonly");
    {
        file f;
        ASSERT_FALSE(f.open(p, open_mode::write, 0444));
    }
    file f;
    const auto error = f.open(p, open_mode::append);
    struct stat status {};
    ASSERT_EQ(0, ::stat(p.c_str(), &status));
    EXPECT_EQ(0444u, status.st_mode & 0777);
    // Root may open a read-only file for appending, so the refusal is checked for other users
    // only.
    if (::geteuid() != 0) {
        EXPECT_EQ(boost::system::errc::permission_denied, error.value());
        EXPECT_FALSE(f.is_open());
    }
}

TEST_F(raw_file_test, writing_modes_refuse_symbolic_links) {
    const auto target = path("target");
    const auto link = path("link");
    // The target does not exist, so an open that followed the link would create it; the last check
    // rules that out.
    boost::filesystem::create_symlink(target, link);
    file f;
    for (const auto mode : {open_mode::write, open_mode::write_truncate, open_mode::append}) {
        EXPECT_EQ(ELOOP, f.open(link, mode).value());
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_FALSE(boost::filesystem::exists(target));
}

TEST_F(raw_file_test, create_new_refuses_an_existing_path) {
    const auto p = path("fresh");
    file f;
    ASSERT_FALSE(f.open(p, open_mode::create_new));
    f.close();
    EXPECT_EQ(EEXIST, f.open(p, open_mode::create_new).value());
}

TEST_F(raw_file_test, failed_open_leaves_the_file_closed) {
    file f;
    ASSERT_FALSE(f.open(path("x"), open_mode::write));
    // The file is still open on "x" here, so this shows that a failed open also gives up the
    // earlier descriptor.
    EXPECT_EQ(ENOENT, f.open(path("missing"), open_mode::read).value());
    EXPECT_FALSE(f.is_open());

    ASSERT_FALSE(f.open(path("x"), open_mode::write));
    for (const auto bad : {0, 7}) {
        EXPECT_EQ(boost::system::errc::invalid_argument,
                  f.open(path("x"), static_cast<open_mode>(bad)).value());
        EXPECT_FALSE(f.is_open());
    }
}

TEST_F(raw_file_test, size_keeps_the_position) {
    const auto p = path("sized");
    file f;
    boost::system::error_code error;
    EXPECT_EQ(0u, f.size(error));
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, error.value());

    ASSERT_FALSE(f.open(p, open_mode::write));
    // error still holds the failure from the closed file, so a successful size must clear it.
    EXPECT_EQ(0u, f.size(error));
    EXPECT_FALSE(error);
    write_text(f, "0123456789");
    ASSERT_EQ(3, ::lseek(f.descriptor(), 3, SEEK_SET));
    EXPECT_EQ(10u, f.size(error));
    EXPECT_FALSE(error);
    EXPECT_EQ(3, ::lseek(f.descriptor(), 0, SEEK_CUR));
}

TEST_F(raw_file_test, whole_files_are_written_and_read_back_unchanged) {
    std::string text(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two, so a block of
    // such a size that was lost or swapped would show.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 % 251);
    file f;
    ASSERT_FALSE(f.open(path("large"), open_mode::create_new));
    EXPECT_FALSE(write_all(f.descriptor(), text.data(), text.size()));
    boost::system::error_code error;
    EXPECT_EQ(read_whole_file(path("large"), error), text);
    EXPECT_FALSE(error);

    ASSERT_FALSE(f.open(path("empty"), open_mode::create_new));
    EXPECT_EQ(read_whole_file(path("empty"), error), "");
    EXPECT_FALSE(error);
    // A missing file and an empty one both give "", so only the error tells them apart.
    EXPECT_EQ(read_whole_file(path("missing"), error), "");
    EXPECT_EQ(error, boost::system::errc::no_such_file_or_directory);
}

TEST_F(raw_file_test, write_all_reports_the_failed_write) {
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC));
    ::close(pipe_ends[1]);
    // Writing to a pipe's read end fails with a bad descriptor.
    EXPECT_EQ(write_all(pipe_ends[0], "x", 1), boost::system::errc::bad_file_descriptor);
    ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace kel::sys
