#include "tool/store_view.hpp"

#include <leveldb/helpers/memenv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace kel::tool {
namespace {

// Worded as LevelDB words the failures of its own file calls.
leveldb::Status file_error(const std::string& context, int error) {
    return leveldb::Status::IOError(context, std::strerror(error));
}

// Set while LevelDB's background work (its compactions) runs on this thread.
thread_local bool compacting = false;

struct background_work {
    void (*work)(void*);
    void* argument;
};

void run_background_work(void* scheduled) {
    const std::unique_ptr<background_work> job(static_cast<background_work*>(scheduled));
    compacting = true;
    job->work(job->argument);
    compacting = false;
}

// Reads the store's files through the system, every file LevelDB writes
// from memory; a store file LevelDB removes or replaces is only hidden.
class read_in_place_environment final : public leveldb::EnvWrapper {
public:
    read_in_place_environment()
        : EnvWrapper(leveldb::Env::Default()), written_(leveldb::NewMemEnv(leveldb::Env::Default())) {}

    leveldb::Status NewSequentialFile(const std::string& name, leveldb::SequentialFile** file) override {
        return read_from_place(name, file, &leveldb::Env::NewSequentialFile);
    }

    leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** file) override {
        return read_from_place(name, file, &leveldb::Env::NewRandomAccessFile);
    }

    // A compaction would only fill memory with a rewritten copy of the
    // store: it fails at its first table, and LevelDB then compacts no more.
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
        if (compacting) {
            *file = nullptr;
            return leveldb::Status::NotSupported(name, "a store read in place is not compacted");
        }
        return written_->NewWritableFile(name, file);
    }

    // LevelDB appends only when told to reuse its logs and manifests or to
    // keep a LOG file, which the tool does not ask for.
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** file) override {
        *file = nullptr;
        return leveldb::Status::NotSupported(name, "a store read in place is never appended to");
    }

    bool FileExists(const std::string& name) override { return place_of(name) != place::nowhere; }

    leveldb::Status GetChildren(const std::string& directory, std::vector<std::string>* names) override {
        std::vector<std::string> in_store;
        const leveldb::Status status = target()->GetChildren(directory, &in_store);
        if (!status.ok()) return status;
        written_->GetChildren(directory, names);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : in_store) {
            if (removed_.count(directory + "/" + name) == 0 &&
                std::find(names->begin(), names->end(), name) == names->end()) {
                names->push_back(name);
            }
        }
        return leveldb::Status::OK();
    }

    leveldb::Status RemoveFile(const std::string& name) override {
        const place where = place_of(name);
        if (where == place::nowhere) return missing(name);
        if (where == place::written) written_->RemoveFile(name);
        const std::lock_guard<std::mutex> lock(mutex_);
        removed_.insert(name);
        return leveldb::Status::OK();
    }

    // The store's directory exists, and LevelDB makes no other.
    leveldb::Status CreateDir(const std::string&) override { return leveldb::Status::OK(); }
    leveldb::Status RemoveDir(const std::string&) override { return leveldb::Status::OK(); }

    leveldb::Status GetFileSize(const std::string& name, std::uint64_t* size) override {
        return read_from_place(name, size, &leveldb::Env::GetFileSize);
    }

    // LevelDB renames only files it wrote (a new CURRENT, say).
    leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
        if (place_of(from) != place::written) {
            return leveldb::Status::NotSupported(from, "a store read in place is never renamed");
        }
        return written_->RenameFile(from, to);
    }

    // The store itself is held by the view's own lock.
    leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override {
        return written_->LockFile(name, lock);
    }
    leveldb::Status UnlockFile(leveldb::FileLock* lock) override { return written_->UnlockFile(lock); }

    void Schedule(void (*work)(void*), void* argument) override {
        target()->Schedule(run_background_work, new background_work{work, argument});
    }

    leveldb::Status NewLogger(const std::string& name, leveldb::Logger** logger) override {
        *logger = nullptr;
        return leveldb::Status::NotSupported(name, "a store read in place keeps no LOG");
    }

private:
    enum class place { written, store, nowhere };

    // Where `name` is read from: what LevelDB wrote shadows the store's own
    // file of that name, and a removed name is gone.
    place place_of(const std::string& name) {
        if (written_->FileExists(name)) return place::written;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (removed_.count(name) != 0) return place::nowhere;
        }
        return target()->FileExists(name) ? place::store : place::nowhere;
    }

    // `read` of `name` where the file is.
    template <typename Result>
    leveldb::Status read_from_place(const std::string& name, Result* result,
                                    leveldb::Status (leveldb::Env::*read)(const std::string&, Result*)) {
        switch (place_of(name)) {
        case place::written: return (written_.get()->*read)(name, result);
        case place::store: return (target()->*read)(name, result);
        case place::nowhere: break;
        }
        return missing(name);
    }

    static leveldb::Status missing(const std::string& name) { return file_error(name, ENOENT); }

    const std::unique_ptr<leveldb::Env> written_;
    std::mutex mutex_;
    std::set<std::string> removed_;  // the names LevelDB removed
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

}  // namespace

store_view::store_view(int lock) : lock_(lock), environment_(std::make_unique<read_in_place_environment>()) {}

store_view::~store_view() {
    if (lock_ >= 0) ::close(lock_);
}

std::unique_ptr<store_view> store_view::take(const std::string& store, leveldb::Status& status) {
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
    return std::unique_ptr<store_view>(new store_view(lock));
}

}  // namespace kel::tool
