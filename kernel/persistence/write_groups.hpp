// kel::persistence::write_groups, how the node's writes without sync reach
// LevelDB: in groups, each one DB::Write.
//
// LevelDB groups concurrent writers itself, but each writer of a group wakes
// twice (once signalled, once more for LevelDB's mutex), and with many
// writers those wake-ups take longer than the log append. Here a writer
// that finds a leader at work queues and waits on a semaphore of its own.
// The leader appends the batches at the queue's front to one and writes it;
// the group's writers then wake one another in a binary tree, so that the
// leader wakes one of them only and goes on: while writers wait it writes
// their groups too, a few at most, since its own client waits for it; then
// it wakes the front to lead. Taking turns on a mutex instead made every
// hand-over wait for a sleeping thread to be scheduled, which a busy machine
// makes slow. One DB::Write per group also pays LevelDB's 1 ms delay of
// writers, while compaction is behind, once per group.
//
// A synced write keeps LevelDB's own queue, which shares one fsync among the
// writers of a group.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace leveldb {
class DB;
class Status;
class WriteBatch;
}  // namespace leveldb

namespace kel::persistence {

class write_groups {
public:
    // REQUIRES: every concurrent call passes the same database, since a
    // leader writes the batches of others to its own.
    leveldb::Status write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch);

private:
    struct writer;

    // Writes groups from the queue's front, the first of them the one that
    // `leader` heads, and more while writers wait, up to groups_per_leader;
    // then wakes the front to lead. Returns the status of the leader's own
    // group. Whatever fails, each group leaves the queue and its writers are
    // woken: they would wait for ever.
    leveldb::Status lead(leveldb::DB& db, writer& leader);
    // Writes the group at the queue's front as one batch; returns its size.
    // Throws only before anything is written.
    std::size_t write_group(leveldb::DB& db, leveldb::Status& status);
    static leveldb::Status write_or_end(leveldb::DB& db, leveldb::WriteBatch& batch) noexcept;
    // Gives the queue's first `group_size` writers, but `leader`, their
    // status (or marks them failed) and takes them out. True when writers
    // wait and `may_lead_on`; else the front, if any, is woken to lead.
    bool finish(std::size_t group_size, const leveldb::Status& status, bool failed, const writer* leader,
                bool may_lead_on) noexcept;
    // What a writer of a group that failed without a status of its own gets.
    static leveldb::Status group_failure();

    // A group is at most this many bytes, or its first batch and this much
    // when that batch is small, so that a small write does not wait for a
    // large group.
    static constexpr std::size_t largest_group = 1 << 20;
    static constexpr std::size_t small_write_allowance = 128 << 10;
    // A leader that is running writes for those that sleep, rather than
    // wait for one of them to be woken; but it answers its own client only
    // when it stops.
    static constexpr int groups_per_leader = 4;

    std::mutex mutex_;
    std::deque<writer*> queue_;  // guarded by mutex_; from the front, the next group
    bool leading_ = false;       // guarded by mutex_; a writer leads
};

}  // namespace kel::persistence
