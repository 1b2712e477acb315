#include "tool/operations.hpp"
#include "tool/store.hpp"
#include "tool/store_files.hpp"

#include "network/protocol/backup_mark.hpp"

#include <boost/filesystem/operations.hpp>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <string>

namespace kel::tool {
namespace {

namespace fs = boost::filesystem;

// LevelDB's repair takes no lock of its own and would rewrite the files of a
// store that a node has open. The node holds the store's LOCK file; taking
// that lock first refuses such a store, and keeps a node from opening the
// store while it is repaired.
leveldb::Status repair_unused_store(const std::string& directory, const leveldb::Options& options) {
    leveldb::FileLock* lock = nullptr;
    leveldb::Status status = options.env->LockFile(directory + "/LOCK", &lock);
    if (!status.ok()) return status;
    status = leveldb::RepairDB(directory, options);
    options.env->UnlockFile(lock);
    return status;
}

// LevelDB's repair moves every file it cannot read to lost/, an intact table
// refused by its permissions as well: that is no damage to repair. Returns
// an empty text when `directory` and every file in it open for reading,
// otherwise why the first one does not.
std::string first_unreadable_file(const std::string& directory) {
    boost::system::error_code ec;
    fs::directory_iterator file(directory, ec);
    for (const fs::directory_iterator end; !ec && file != end; file.increment(ec)) {
        if (!fs::is_regular_file(file->status())) continue;
        const int descriptor = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return "cannot read " + file->path().filename().string() + ": " + std::strerror(errno);
        ::close(descriptor);
    }
    if (ec) return "cannot read " + directory + ": " + ec.message();
    return {};
}

// The names of the files in `directory`; none when it does not exist.
std::set<std::string> file_names(const fs::path& directory) {
    std::set<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator file(directory, ec), end; !ec && file != end; file.increment(ec)) {
        names.insert(file->path().filename().string());
    }
    return names;
}

// "entries <moment>: " and the count, or why the store cannot be counted.
void print_entries(const std::string& directory, const char* moment) {
    std::uint64_t entries = 0;
    std::cout << "entries " << moment << ": ";
    if (count_entries(directory, entries)) {
        std::cout << entries << "\n";
    } else {
        std::cout << "the store cannot be read\n";
    }
}

int refuse(const std::string& directory, const std::string& reason) {
    std::cout << "cannot repair database " << directory << ": " << reason << std::endl;
    return 1;
}

}  // namespace

int repair(const configuration& config) {
    const std::string& directory = config.database;
    std::cout << std::endl;
    if (const std::string unreadable = first_unreadable_file(directory); !unreadable.empty()) {
        return refuse(directory, unreadable);
    }
    // A part of a copy, repaired, would pass for a whole one.
    if (persistence::is_unfinished_backup(directory)) {
        return refuse(directory,
                      std::string("it holds an unfinished backup (see ") + persistence::unfinished_backup_mark + ")");
    }
    // LevelDB's repair would make a store of any directory, and take the
    // files of other programs that bear its names for damaged ones of its own.
    if (!holds_store_files(directory)) return refuse(directory, "it holds no store");
    print_entries(directory, "before repair");

    const fs::path lost = fs::path(directory) / "lost";
    const std::set<std::string> lost_before = file_names(lost);
    leveldb::Options options;
    options.create_if_missing = false;
    // Tables are read with their checksums verified, so a damaged block is
    // salvaged around instead of kept.
    options.paranoid_checks = true;
    options.info_log = dropped_diagnostics();
    const leveldb::Status status = repair_unused_store(directory, options);
    if (!status.ok()) return refuse(directory, status.ToString());
    for (const std::string& name : file_names(lost)) {
        if (lost_before.count(name) == 0) std::cout << "moved to " << lost.string() << ": " << name << "\n";
    }

    std::uint64_t entries = 0;
    if (!count_entries(directory, entries)) return refuse(directory, "the repaired store cannot be read");
    std::cout << "entries after repair: " << entries << "\n";
    std::cout << "database " << directory << " repaired" << std::endl;
    return 0;
}

}  // namespace kel::tool
