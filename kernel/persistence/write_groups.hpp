// kel::persistence::write_groups, how the node's writes without sync reach
// LevelDB: in groups, each one DB::Write.
//
// LevelDB groups concurrent writers itself, but each writer of a group wakes
// twice (once signalled, once more for LevelDB's mutex), and with many
// writers those wake-ups take longer than the log append. Here writers queue,
// and one leader at a time appends the batches at the queue's front to one
// and writes it. A writer that finds the queue idle leads at once on its own
// thread, so that a lone writer pays no hand-over: it writes its own group
// and, when it waits for its write anyway, a few more while writers queue,
// rather than wait for another thread to be scheduled; then the store's
// writer thread leads, group after group until the queue is empty.
//
// A writer either waits for its group (write) or goes on and is told of it
// (write_async): an event loop that waits for its write can serve nobody
// else meanwhile. The waiting writers of a group wake one another in a
// binary tree, so that the leader wakes one of them only; the others are
// told on the leader's thread. One DB::Write per group also pays LevelDB's
// 1 ms delay of writers, while compaction is behind, once per group.
//
// A synced write keeps LevelDB's own queue, which shares one fsync among the
// writers of a group.
//
// Thread-safe.
#pragma once

#include <leveldb/status.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

namespace kel::persistence {

class write_groups {
public:
    using written_callback = std::function<void(const leveldb::Status&)>;

    // Starts the writer thread.
    write_groups();
    // REQUIRES: no write in flight.
    ~write_groups();
    write_groups(const write_groups&) = delete;
    write_groups& operator=(const write_groups&) = delete;

    // Returns once `batch` is written. REQUIRES: every concurrent call of
    // either kind passes the same database, since a leader writes the
    // batches of others to its own.
    leveldb::Status write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch);

    // Queues `batch`, unsynced, and returns; `written` then runs once with
    // its status on the thread that wrote its group, once the group has
    // left the queue: this one, before write_async returns, when nobody was
    // writing; else the writer thread, or the thread of a writer that led.
    // Throws only before anything is queued. REQUIRES: as write; `batch`
    // lives until `written` has run; `written` does not throw and never
    // waits, neither for a write to this store nor for anything a writer may
    // hold while its write is queued.
    void write_async(leveldb::DB& db, leveldb::WriteBatch& batch, written_callback written);

private:
    struct writer;
    struct group;

    // Queues `self`; true when it is to lead (nobody was writing).
    bool enqueue(writer& self);
    // A writer that found nobody writing: writes the front group, its own,
    // and, when it waits (`leader` is then the writer), more while writers
    // remain, up to groups_per_leader; then hands the lead to the writer
    // thread.
    void lead(writer* leader);
    // Writes the group at the queue's front and takes it out, whatever
    // fails, then tells its writers; `leader`, a waiting writer that leads,
    // gets its status without being woken. True while writers remain queued
    // (the caller still leads); false once the queue is empty and nobody
    // leads.
    bool write_front_group(writer* leader) noexcept;
    // The writers at the queue's front that form one group, and the batch
    // that holds theirs. Throws only before anything is written.
    void collect_front_group(group& front);
    // Takes the group's writers out and tells them; see write_front_group.
    bool finish(group& front, const leveldb::Status& status, writer* leader) noexcept;
    // When the group could not even be collected: the front fails alone.
    bool fail_front(writer* leader) noexcept;
    // Takes the front `count` writers out of the queue; see write_front_group.
    bool dequeue(std::size_t count) noexcept;
    // An inline leader that led its share while writers remain.
    void hand_over();
    void run_writer_thread();
    static leveldb::Status write_or_end(leveldb::DB& db, leveldb::WriteBatch& batch) noexcept;
    // What a writer of a group that failed without a status of its own gets.
    static leveldb::Status group_failure();

    // A group is at most this many bytes, or its first batch and this much
    // when that batch is small, so that a small write does not wait for a
    // large group.
    static constexpr std::size_t largest_group = 1 << 20;
    static constexpr std::size_t small_write_allowance = 128 << 10;
    // A waiting writer leads on rather than wait for another thread to be
    // woken, but its own client waits meanwhile.
    static constexpr int groups_per_leader = 4;

    const leveldb::Status failure_;  // group_failure(), made before it is needed where nothing may throw
    std::mutex mutex_;
    std::deque<writer*> queue_;  // guarded by mutex_; from the front, the next group
    bool leading_ = false;       // guarded by mutex_; a writer or the writer thread leads
    bool handed_ = false;        // guarded by mutex_; the writer thread is to lead
    bool stopping_ = false;      // guarded by mutex_
    std::condition_variable handed_over_;
    std::thread writer_thread_;  // last: it starts once the rest exists
};

}  // namespace kel::persistence
