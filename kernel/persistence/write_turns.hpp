// kel::persistence::write_turns, the order in which the node's writes without
// sync reach LevelDB.
//
// Left to themselves, many threads queue inside DB::Write, and every group of
// them costs a round of thread wake-ups that takes longer than the log append
// itself: from 8 threads LevelDB then writes about 2.5 times less than when
// they take turns on a mutex first. So writes without sync take turns.
//
// Two kinds of write keep LevelDB's own queue: a synced write, whose group
// shares one fsync, and every write while LevelDB slows writers down because
// compaction is behind (level 0 holds 8 files or more). LevelDB then delays
// the first writer of each group by 1 ms; in turns every write would be a
// group of its own and pay it.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace leveldb {
class DB;
class Status;
class WriteBatch;
}  // namespace leveldb

namespace kel::persistence {

class write_turns {
public:
    leveldb::Status write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch);

private:
    // Whether LevelDB slows writers down, read from the store at most once
    // per check_interval.
    bool slowed_down(leveldb::DB& db);

    static constexpr std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(10);
    // LevelDB's own level-0 slow-down trigger, which its public headers do
    // not name.
    static constexpr std::uint64_t level0_slowdown_files = 8;

    std::mutex turn_;
    std::atomic<std::chrono::steady_clock::rep> checked_at_{0};
    std::atomic<bool> slowed_{false};
};

}  // namespace kel::persistence
