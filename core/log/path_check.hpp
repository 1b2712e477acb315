// Start-up checks that a program will be able to write where it was told to.
//
// The checks try it: they create missing directories, and they create and
// remove a test file (under an unpredictable name, never over an existing
// file) in a directory that will receive a log or a store. An existing file
// is opened for appending, as its writer will open it, so a file the
// process cannot write is refused now rather than losing log batches later.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <vector>

namespace kel::sys {

// Success when files can be created in `directory`. A missing directory is
// created with its parents when `create` is set (and no test file is
// written); otherwise it gives no_such_file_or_directory. A path that is not
// a directory gives invalid_argument.
boost::system::error_code check_directory_writable(const boost::filesystem::path& directory, bool create);

// Success when `path` can be appended to: an existing regular file is opened
// for appending; a missing one is tested through its directory (the current
// directory for a bare name), with `create` passed on. Anything but a
// regular file, a symbolic link included, gives invalid_argument.
boost::system::error_code check_file_writable(const boost::filesystem::path& path, bool create);

}  // namespace kel::sys

namespace kel::log {

// Checks every log file path in order, creating missing directories, and
// stops at the first that fails: returns its error and sets `failed` to it.
boost::system::error_code check_log_file_paths(const std::vector<boost::filesystem::path>& paths,
                                               boost::filesystem::path& failed);

}  // namespace kel::log
