#include "httpd/www/static_file.hpp"

#include "core/log/log.hpp"
#include "core/raw_file.hpp"
#include "httpd/www/mime_types.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace kel::www {
namespace {

namespace fs = boost::filesystem;
using log::log_level;

// True when `real_file`, a canonical path, lies below the real path of
// `root`. The grammar refuses "..", but a link under the root may still
// point outside.
bool below_root(const fs::path& real_file, const fs::path& root) {
    boost::system::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) return false;
    const auto mismatch = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
    return mismatch.first == real_root.end() && mismatch.second != real_file.end();
}

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

// A descriptor that stands for a folder itself, to look names up in it.
class folder_descriptor {
public:
    folder_descriptor() : descriptor_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~folder_descriptor() {
        if (descriptor_ != -1) ::close(descriptor_);
    }
    folder_descriptor(const folder_descriptor&) = delete;
    folder_descriptor& operator=(const folder_descriptor&) = delete;

    int descriptor() const { return descriptor_; }

    // Steps into the folder `name`; a link there is refused (ENOTDIR), not
    // followed. False with errno set on failure.
    bool enter(const fs::path& name) {
        const int next = ::openat(descriptor_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next == -1) return false;
        ::close(descriptor_);
        descriptor_ = next;
        return true;
    }

private:
    int descriptor_;
};

// Opens `real_file`, a canonical path, into `opened` without following a
// link anywhere on it: one swapped in since the path was checked, for the
// file or for a folder on the way, fails with ELOOP or ENOTDIR.
boost::system::error_code open_without_links(const fs::path& real_file, sys::file& opened) {
    folder_descriptor folder;
    if (folder.descriptor() == -1) return last_system_error();
    for (const fs::path& name : real_file.parent_path().relative_path()) {
        if (!folder.enter(name)) return last_system_error();
    }
    // The file is looked up in the folder reached, through the descriptor's
    // own entry: no element of the folder's path is looked up again.
    const fs::path in_folder = fs::path("/proc/self/fd") / std::to_string(folder.descriptor()) / real_file.filename();
    return opened.open(in_folder, sys::file::open_mode::read_no_follow);
}

}  // namespace

// Paths are logged through their stream form: in double quotes, with '"' and
// '&' each preceded by '&'.
answer& execute(const serve_file& record, answer& a, const fs::path& doc_root) {
    const fs::path& file = record.file;
    boost::system::error_code error;
    const fs::path real_file = fs::canonical(file, error);
    if (error) {
        log::log(log_level::error, boost::format("could not find the file %s: %s") % file % error.message());
        return status_answer(a, 404);
    }
    if (!below_root(real_file, doc_root)) {
        log::log(log_level::error, boost::format("refused the file %s: outside the document root") % file);
        return status_answer(a, 404);
    }
    // The path checked is the path opened. A file renamed over the name
    // meanwhile is served, old or new.
    sys::file source;
    error = open_without_links(real_file, source);
    if (error == boost::system::errc::too_many_symbolic_link_levels || error == boost::system::errc::not_a_directory) {
        log::log(log_level::error, boost::format("refused the file %s: it moved since it was checked") % file);
        return status_answer(a, 404);
    }
    if (error) {
        log::log(log_level::error, boost::format("could not open the file %s") % file);
        return status_answer(a, 500);
    }
    struct stat status {};
    if (::fstat(source.descriptor(), &status) == -1) error = last_system_error();
    else if (!S_ISREG(status.st_mode)) error = make_error_code(boost::system::errc::is_a_directory);
    if (error) {
        // A directory, a FIFO or a device has no size to serve.
        log::log(log_level::error, boost::format("could not get file %s size: %s") % file % error.message());
        return status_answer(a, 404);
    }
    std::string content = sys::read_whole_file(source, static_cast<std::uint64_t>(status.st_size), error);
    if (error) {
        log::log(log_level::error, boost::format("could not read from file %s") % file);
        return status_answer(a, 500);
    }
    a.status = 200;
    a.content = std::move(content);
    a.content_type = content_type_of(file);
    return a;
}

}  // namespace kel::www
