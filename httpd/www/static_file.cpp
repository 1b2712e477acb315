#include "httpd/www/static_file.hpp"

#include "core/log/log.hpp"
#include "httpd/www/mime_types.hpp"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kel::www {
namespace {

namespace fs = boost::filesystem;
using log::log_level;

// True when the real path of `file` lies below the real path of `root`. The
// grammar refuses "..", but a link under the root may still point outside.
bool below_root(const fs::path& file, const fs::path& root) {
    boost::system::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) return false;
    const fs::path real_file = fs::canonical(file, error);
    if (error) return false;
    const auto mismatch = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
    return mismatch.first == real_root.end() && mismatch.second != real_file.end();
}

}  // namespace

// Paths are logged through their stream form: in double quotes, with '"' and
// '&' each preceded by '&'.
answer& execute(const serve_file& record, answer& a, const fs::path& doc_root) {
    const fs::path& file = record.file;
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error || !fs::exists(status)) {
        if (!error) error = make_error_code(boost::system::errc::no_such_file_or_directory);
        log::log(log_level::error, boost::format("could not find the file %s: %s") % file % error.message());
        return status_answer(a, 404);
    }
    if (!below_root(file, doc_root)) {
        log::log(log_level::error, boost::format("refused the file %s: outside the document root") % file);
        return status_answer(a, 404);
    }
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) {
        log::log(log_level::error, boost::format("could not get file %s size: %s") % file % error.message());
        return status_answer(a, 404);
    }
    fs::ifstream stream(file, std::ios::in | std::ios::binary);
    if (!stream) {
        log::log(log_level::error, boost::format("could not open the file %s") % file);
        return status_answer(a, 500);
    }
    std::string content(size, '\0');
    stream.read(content.data(), static_cast<std::streamsize>(size));
    if (!stream) {
        log::log(log_level::error, boost::format("could not read from file %s") % file);
        return status_answer(a, 500);
    }
    a.status = 200;
    a.content = std::move(content);
    a.content_type = content_type_of(file);
    return a;
}

}  // namespace kel::www
