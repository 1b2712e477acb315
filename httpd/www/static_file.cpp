#include "httpd/www/static_file.hpp"

#include "core/log/log.hpp"
#include "core/raw_file.hpp"
#include "httpd/www/mime_types.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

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

// Whether the descriptor of `opened` leads to `path`.
bool opened_at(const sys::file& opened, const fs::path& path) {
    boost::system::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(opened.descriptor()), error);
    return !error && target == path;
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
    // The path checked is the path opened: a link swapped in for its last
    // element since the check is refused, not followed, and one swapped in
    // for a folder on the way shows in where the descriptor leads.
    sys::file source;
    if (source.open(real_file, sys::file::open_mode::read_no_follow)) {
        log::log(log_level::error, boost::format("could not open the file %s") % file);
        return status_answer(a, 500);
    }
    if (!opened_at(source, real_file)) {
        log::log(log_level::error, boost::format("refused the file %s: it moved since it was checked") % file);
        return status_answer(a, 404);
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
