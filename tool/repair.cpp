#include "tool/operations.hpp"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>

#include <iostream>
#include <string>

namespace kel::tool {
namespace {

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

}  // namespace

int repair(const configuration& config) {
    std::cout << std::endl;
    leveldb::Options options;
    options.create_if_missing = false;
    const leveldb::Status status = repair_unused_store(config.database, options);
    if (!status.ok()) {
        std::cout << "cannot repair database " << config.database << ": " << status.ToString() << std::endl;
        return 1;
    }
    std::cout << "database " << config.database << " repaired" << std::endl;
    return 0;
}

}  // namespace kel::tool
