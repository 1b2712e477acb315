// A stopped store as the tool's reading operations open it: LevelDB reads
// the store's files where they lie, and every file it writes while it
// recovers and reads (a new log, MANIFEST or CURRENT, the tables made from
// the write-ahead log) stays in memory. Nothing is written to the store's
// directory or anywhere else: a store on a volume of its own, beside a
// directory the tool may not write, or with files it may not link reads as
// any other, and an interrupted tool leaves nothing behind. The memory this
// takes grows with the store's write-ahead logs, which a node keeps near its
// write buffer: about their size when they hold many small entries, but some
// six times the size of one large entry, which LevelDB holds in several
// copies at once while it makes the log into a table (the log record, its
// batch, the memory table, the table's block, its compressed form and the
// table file). Measured peaks: 77 MB for a 66 MB log of 1 KiB entries, 385 MB
// for a 63 MB log of one 60 MiB entry, 6 MB for an empty store.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <memory>
#include <string>

namespace kel::tool {

class store_view {
public:
    // Takes a shared lock on the store's LOCK file, which a node (or any
    // LevelDB) holding the store refuses, and keeps it for the view's life,
    // so that no node opens the store meanwhile. Creates nothing, not even a
    // missing store or lock file. Null with the reason in `status` on failure.
    static std::unique_ptr<store_view> take(const std::string& store, leveldb::Status& status);

    // Releases the lock; the database opened through the view must be
    // closed first.
    ~store_view();

    store_view(const store_view&) = delete;
    store_view& operator=(const store_view&) = delete;

    // The environment to open the store's own directory with.
    leveldb::Env* environment() const { return environment_.get(); }

private:
    explicit store_view(int lock);

    int lock_;  // the store's LOCK file, or -1 for a store without one
    const std::unique_ptr<leveldb::Env> environment_;
};

}  // namespace kel::tool
