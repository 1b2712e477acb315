/*
 * Finds out whether a path can be written by trying it instead of reading permission bits. An
 * existing file is opened; for a missing one the check moves to its parent directory, which is
 * either created or given a short-lived test file. The log path check repeats this over a list. An
 * empty error code means success.
 */
#include "core/log/path_check.hpp"

#include "core/raw_file.hpp"

#include <boost/filesystem/operations.hpp>

namespace kel::sys {

namespace {

namespace fs = boost::filesystem;
using boost::system::errc::make_error_code;

// Creates a new file under a random name in `directory`, then removes it.
boost::system::error_code try_test_file(const fs::path& directory) {
    boost::system::error_code error;
    const fs::path name = fs::unique_path("%%%%%%%%.%%%", error);
    if (error) return error;
    const fs::path test_file = directory / name;
    {
        // The scope ends the probe before its file is removed. A failed open, even over a name
        // already taken, is returned at once; no second name is drawn.
        file probe;
        error = probe.open(test_file, file::open_mode::create_new, 0600);
        if (error) return error;
    }
    const bool removed = fs::remove(test_file, error);
    if (error) return error;
    // remove() gives false without an error when the file is already gone; that counts as a
    // refusal.
    if (!removed) return make_error_code(boost::system::errc::permission_denied);
    return {};
}

// A failed lookup counts as missing too, so the caller's next step, not the lookup, supplies the
// error returned.
bool exists(const fs::file_status& status, const boost::system::error_code& error) {
    return !error && status.type() != fs::file_not_found;
}

}  // namespace

boost::system::error_code check_directory_writable(const fs::path& directory, bool create) {
    boost::system::error_code error;
    const auto status = fs::status(directory, error);
    if (!exists(status, error)) {
        if (!create) return make_error_code(boost::system::errc::no_such_file_or_directory);
        fs::create_directories(directory, error);
        return error;
    }
    if (status.type() != fs::directory_file) return make_error_code(boost::system::errc::invalid_argument);
    return try_test_file(directory);
}

boost::system::error_code check_file_writable(const fs::path& path, bool create) {
    boost::system::error_code error;
    // A link is refused like anything else but a regular file: the writer
    // does not follow one.
    const auto status = fs::symlink_status(path, error);
    if (exists(status, error)) {
        if (status.type() != fs::regular_file) return make_error_code(boost::system::errc::invalid_argument);
        file existing;
        return existing.open(path, file::open_mode::append);
    }
    const fs::path parent = path.parent_path();
    // The parent of "kel.log" is empty, and an empty path would be looked up as missing, so "."
    // replaces it.
    return check_directory_writable(parent.empty() ? fs::path(".") : parent, create);
}

}  // namespace kel::sys

namespace kel::log {

boost::system::error_code check_log_file_paths(const std::vector<boost::filesystem::path>& paths,
                                               boost::filesystem::path& failed) {
    for (const auto& path : paths) {
        // Directories created for earlier paths stay when a later path fails.
        if (auto error = sys::check_file_writable(path, true)) {
            failed = path;
            return error;
        }
    }
    return {};
}

}  // namespace kel::log
