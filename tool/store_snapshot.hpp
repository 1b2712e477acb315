// A private view of a stopped store's files, on which LevelDB may recover,
// rewrite its MANIFEST and CURRENT, start a new log and compact, while the
// store itself stays exactly as it was: the tool's reading operations open
// this view, never the store.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <memory>
#include <string>

namespace kel::tool {

class store_snapshot {
public:
    // Takes a shared lock on the store's LOCK file, which a node (or any
    // LevelDB) holding the store refuses, and keeps it for the snapshot's
    // life, so that no node opens the store meanwhile. Then links every
    // file of the store into a new private directory beside the store
    // (under the system's temporary directory where that cannot be made),
    // copying a file that cannot be linked there. Creates nothing in the
    // store, not even a missing store or lock file. Null with the reason
    // in `status` on failure.
    static std::unique_ptr<store_snapshot> take(const std::string& store, leveldb::Status& status);

    // Removes the private directory and releases the lock; the database
    // opened on it must be closed first.
    ~store_snapshot();

    store_snapshot(const store_snapshot&) = delete;
    store_snapshot& operator=(const store_snapshot&) = delete;

    // The directory to open.
    const std::string& directory() const { return directory_; }

    // The environment to open it with: a file LevelDB writes is always a
    // new one, never a link that it would truncate in the store as well.
    static leveldb::Env* environment();

    // `text` (a LevelDB message) with the snapshot's paths named as the
    // store's.
    std::string in_store_terms(std::string text) const;

private:
    store_snapshot(std::string store, int lock);

    std::string store_;
    std::string directory_;
    int lock_;  // the store's LOCK file, or -1 for a store without one
};

}  // namespace kel::tool
