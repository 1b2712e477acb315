#include "tool/store_snapshot.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kel::tool {
namespace {

namespace fs = boost::filesystem;

// Worded as LevelDB words the failures of its own file calls.
leveldb::Status file_error(const std::string& context, int error) {
    return leveldb::Status::IOError(context, std::strerror(error));
}

class fresh_files_environment final : public leveldb::EnvWrapper {
public:
    fresh_files_environment() : EnvWrapper(leveldb::Env::Default()) {}

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
        // Opening an existing name truncates it; unlinking it first leaves
        // the store's file, which may share its inode, as it was.
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
            *file = nullptr;
            return file_error(name, errno);
        }
        return target()->NewWritableFile(name, file);
    }

    // LevelDB appends only when told to reuse its logs and manifests or to
    // keep a LOG file, which the tool does not ask for.
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** file) override {
        *file = nullptr;
        return leveldb::Status::NotSupported(name, "a snapshot's files are never appended to");
    }
};

// The descriptor of the store's LOCK file with a shared lock on it, or -1
// when the store has none (no LevelDB can hold it then) or on failure.
int lock_store(const std::string& store, leveldb::Status& status) {
    const std::string name = store + "/LOCK";
    const int lock = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) {
        if (errno != ENOENT) status = file_error("lock " + name, errno);
        return -1;
    }
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock, F_SETLK, &whole) != 0) {
        status = file_error("lock " + name, errno);
        ::close(lock);
        return -1;
    }
    return lock;
}

// A new directory only its owner may enter: beside the store, where links
// to its files can be made, else under the system's temporary directory.
std::string make_private_directory(const std::string& store, leveldb::Status& status) {
    std::vector<fs::path> places;
    boost::system::error_code ec;
    const fs::path canonical = fs::canonical(store, ec);
    if (!ec && canonical.has_parent_path()) places.push_back(canonical.parent_path());
    const fs::path temporary = fs::temp_directory_path(ec);
    if (!ec) places.push_back(temporary);
    int error = ENOENT;
    for (const fs::path& place : places) {
        std::string name = (place / (canonical.filename().string() + ".kel_db_tool-XXXXXX")).string();
        if (::mkdtemp(name.data()) != nullptr) return name;
        error = errno;
    }
    status = file_error("cannot make a private directory for " + store, error);
    return {};
}

// LevelDB's own lock and diagnostics, which the snapshot gets afresh.
bool is_private_to_an_open(const std::string& name) { return name == "LOCK" || name == "LOG" || name == "LOG.old"; }

leveldb::Status mirror_files(const std::string& store, const std::string& directory) {
    boost::system::error_code ec;
    for (fs::directory_iterator file(store, ec), end; !ec && file != end; file.increment(ec)) {
        const std::string name = file->path().filename().string();
        if (!fs::is_regular_file(file->symlink_status()) || is_private_to_an_open(name)) continue;
        const fs::path mirror = fs::path(directory) / name;
        if (::link(file->path().c_str(), mirror.c_str()) == 0) continue;
        // Another file system, or a file the tool may not link.
        boost::system::error_code copy_error;
        fs::copy_file(file->path(), mirror, copy_error);
        if (copy_error) return leveldb::Status::IOError(file->path().string(), copy_error.message());
    }
    if (ec) return leveldb::Status::IOError(store, ec.message());
    return leveldb::Status::OK();
}

}  // namespace

store_snapshot::store_snapshot(std::string store, int lock) : store_(std::move(store)), lock_(lock) {}

store_snapshot::~store_snapshot() {
    if (!directory_.empty()) {
        boost::system::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
}

std::unique_ptr<store_snapshot> store_snapshot::take(const std::string& store, leveldb::Status& status) {
    struct stat info {};
    if (::stat(store.c_str(), &info) != 0) {
        status = file_error(store, errno);
        return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) {
        status = file_error(store, ENOTDIR);
        return nullptr;
    }
    status = leveldb::Status::OK();
    const int lock = lock_store(store, status);
    if (!status.ok()) return nullptr;
    std::unique_ptr<store_snapshot> snapshot(new store_snapshot(store, lock));
    snapshot->directory_ = make_private_directory(store, status);
    if (!status.ok()) return nullptr;
    status = mirror_files(store, snapshot->directory_);
    if (!status.ok()) return nullptr;
    return snapshot;
}

leveldb::Env* store_snapshot::environment() {
    static fresh_files_environment environment;
    return &environment;
}

std::string store_snapshot::in_store_terms(std::string text) const {
    for (std::size_t at = text.find(directory_); at != std::string::npos; at = text.find(directory_, at + store_.size())) {
        text.replace(at, directory_.size(), store_);
    }
    return text;
}

}  // namespace kel::tool
