/*
 * Puts a marker file into a directory and later takes it away, reporting success only once the
 * change has been synced to disk. The mark goes in before the copy starts and comes out after its
 * last record, so an interruption in between leaves it behind. A failed step is logged and returns
 * false, with nothing rolled back.
 */
#include "tool/unfinished_backup.hpp"

#include "core/log/log.hpp"
#include "core/raw_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel::tool {
namespace {

constexpr char mark_text[] = "kel_db_tool copies a store here; the copy is whole only once this file is gone.\n";

std::string mark_path(const std::string& directory) { return directory + "/" + persistence::unfinished_backup_mark; }

bool fail(const char* action, const std::string& directory, int error) {
    log::log(log::log_level::error, boost::format("cannot %s %s: %s") % action % mark_path(directory) % std::strerror(error));
    return false;
}

// Makes the directory's list of names durable: the mark's arrival before
// any record of the copy, its removal after the last.
bool sync_directory(const std::string& directory, const char* action) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return fail(action, directory, errno);
    const bool synced = ::fsync(descriptor) == 0;
    // Saved before the close, which may overwrite errno and lose the reason fsync failed.
    const int error = errno;
    ::close(descriptor);
    return synced || fail(action, directory, error);
}

}  // namespace

bool mark_unfinished_backup(const std::string& directory) {
    sys::file mark;
    boost::system::error_code error = mark.open(mark_path(directory), sys::file::open_mode::write_truncate);
    // The length leaves out the literal's terminating zero, so the file ends with the newline.
    if (!error) error = sys::write_all(mark.descriptor(), mark_text, sizeof mark_text - 1);
    if (!error && ::fsync(mark.descriptor()) != 0) error.assign(errno, boost::system::system_category());
    if (error) return fail("write", directory, error.value());
    return sync_directory(directory, "write");
}

bool clear_unfinished_backup(const std::string& directory) {
    // An absent mark is a failure too (ENOENT), so clearing twice returns false the second time.
    if (::unlink(mark_path(directory).c_str()) != 0) return fail("remove", directory, errno);
    return sync_directory(directory, "remove");
}

}  // namespace kel::tool
