/*
 * Passes synced writes, and all writes while level 0 is crowded, straight to DB::Write; the others
 * go through one at a time under a mutex, and slowed_down judges the crowding from a cached flag.
 */
#include "kernel/persistence/write_turns.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <string>

namespace kel::persistence {

leveldb::Status write_turns::write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch) {
    leveldb::WriteOptions options;
    options.sync = sync;
    if (sync || slowed_down(db)) return db.Write(options, &batch);
    std::lock_guard<std::mutex> turn(turn_);
    return db.Write(options, &batch);
}

bool write_turns::slowed_down(leveldb::DB& db) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto checked = checked_at_.load(std::memory_order_relaxed);
    // One writer reads the property; the others go on with the last answer.
    if (now - checked >= check_interval.count() &&
        checked_at_.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
        std::string files;
        const bool known = db.GetProperty("leveldb.num-files-at-level0", &files);
        // An unreadable property counts as not slowed, and std::stoull, which throws on text
        // without a number, is then skipped.
        slowed_.store(known && std::stoull(files) >= level0_slowdown_files, std::memory_order_relaxed);
    }
    return slowed_.load(std::memory_order_relaxed);
}

}  // namespace kel::persistence
