#include "kernel/persistence/write_groups.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <semaphore.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kel::persistence {

// A queued writer: a waiting one on its own thread's stack, an asynchronous
// one on the heap, owned by the queue. Whoever posts `wake` has written
// `status` and `failed` before, and touches the writer no more after.
struct write_groups::writer {
    // sem_init fails only for a shared or too large semaphore.
    writer(leveldb::DB& d, leveldb::WriteBatch& b, written_callback w) : db(d), batch(b), written(std::move(w)) {
        sem_init(&wake, 0, 0);
    }
    ~writer() { sem_destroy(&wake); }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    bool waits() const noexcept { return !written; }

    // Waits until done, then wakes the writers it was given to wake.
    void wait() {
        while (sem_wait(&wake) != 0) {
            // interrupted by a signal
        }
        for (writer* next : to_wake) {
            if (next != nullptr) sem_post(&next->wake);
        }
    }

    leveldb::DB& db;
    leveldb::WriteBatch& batch;
    const written_callback written;           // empty for a waiting writer
    leveldb::Status status;                   // of a waiting writer
    bool failed = false;                      // the group failed without a status to copy
    writer* to_wake[2] = {nullptr, nullptr};  // of the same group
    sem_t wake;
};

// The writers at the queue's front that one DB::Write serves, gathered with
// everything the finish needs, so that nothing is allocated once the group
// is written.
struct write_groups::group {
    std::vector<writer*> members;  // the queue's first members.size() writers
    std::vector<writer*> waiting;  // capacity for every member
    std::vector<writer*> told;     // the asynchronous ones; capacity for every member
    leveldb::WriteBatch combined;  // used when the group has more than one batch
};

write_groups::write_groups() : failure_(group_failure()), writer_thread_([this] { run_writer_thread(); }) {}

write_groups::~write_groups() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    handed_over_.notify_one();
    writer_thread_.join();
}

leveldb::Status write_groups::write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch) {
    if (sync) {
        leveldb::WriteOptions options;
        options.sync = true;
        return db.Write(options, &batch);
    }
    writer self(db, batch, {});
    if (!enqueue(self)) {
        self.wait();
    } else {
        lead(&self);
    }
    return self.failed ? failure_ : std::move(self.status);
}

void write_groups::write_async(leveldb::DB& db, leveldb::WriteBatch& batch, written_callback written) {
    auto owned = std::make_unique<writer>(db, batch, std::move(written));
    const bool leads = enqueue(*owned);
    owned.release();  // the queue's now: the group that writes it frees it
    if (leads) lead(nullptr);
}

bool write_groups::enqueue(writer& self) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(&self);
    const bool leads = !leading_;
    leading_ = true;
    return leads;
}

leveldb::Status write_groups::group_failure() {
    return leveldb::Status::IOError("cannot write a group of batches");
}

// LevelDB is not written to survive an exception inside DB::Write: its
// queue of writers would keep this one. An exception there ends the process.
leveldb::Status write_groups::write_or_end(leveldb::DB& db, leveldb::WriteBatch& batch) noexcept {
    return db.Write(leveldb::WriteOptions(), &batch);
}

bool write_groups::write_front_group(writer* leader) noexcept {
    // Only the leader takes writers off the front, so the group stays there
    // while it is written; writers that queue meanwhile go to its back.
    group front;
    try {
        collect_front_group(front);
    } catch (...) {
        return fail_front(leader);
    }
    leveldb::WriteBatch& batch = front.members.size() == 1 ? front.members.front()->batch : front.combined;
    const leveldb::Status status = write_or_end(front.members.front()->db, batch);
    return finish(front, status, leader);
}

void write_groups::collect_front_group(group& front) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t first = queue_.front()->batch.ApproximateSize();
        const std::size_t limit = first <= small_write_allowance ? first + small_write_allowance : largest_group;
        std::size_t size = 0;
        for (writer* queued : queue_) {
            size += queued->batch.ApproximateSize();
            if (!front.members.empty() && size > limit) break;
            front.members.push_back(queued);
        }
    }
    front.waiting.reserve(front.members.size());
    front.told.reserve(front.members.size());
    if (front.members.size() > 1) {
        for (writer* member : front.members) front.combined.Append(member->batch);
    }
}

bool write_groups::finish(group& front, const leveldb::Status& status, writer* leader) noexcept {
    for (writer* member : front.members) {
        if (!member->waits()) {
            front.told.push_back(member);  // within the capacity reserved
            continue;
        }
        try {
            member->status = status;  // an error's text is copied
        } catch (...) {
            member->failed = true;
        }
        if (member != leader) front.waiting.push_back(member);  // within the capacity reserved
    }
    // The waiting writers wake one another in a binary tree, so that the
    // leader, which goes on, wakes one of them only.
    const std::size_t woken = front.waiting.size();
    for (std::size_t i = 0; i < woken; ++i) {
        for (std::size_t child = 0; child < 2; ++child) {
            const std::size_t next = 2 * i + 1 + child;
            front.waiting[i]->to_wake[child] = next < woken ? front.waiting[next] : nullptr;
        }
    }
    // Until woken, the waiting members stay: only the leader takes writers
    // off the queue, and a waiting writer returns only once woken.
    const bool remains = dequeue(front.members.size());
    if (woken > 0) sem_post(&front.waiting.front()->wake);
    for (writer* member : front.told) {
        member->written(status);
        delete member;
    }
    return remains;
}

bool write_groups::fail_front(writer* leader) noexcept {
    writer* const front = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        return queue_.front();
    }();
    const bool remains = dequeue(1);
    front->failed = true;
    if (!front->waits()) {
        front->written(failure_);
        delete front;
    } else if (front != leader) {
        sem_post(&front->wake);
    }
    return remains;
}

void write_groups::lead(writer* leader) {
    // A waiting leader's client waits anyway; an asynchronous one's thread
    // has other work, an event loop's other sessions.
    const int share = leader != nullptr ? groups_per_leader : 1;
    for (int led = 1; write_front_group(led == 1 ? leader : nullptr); ++led) {
        if (led == share) return hand_over();
    }
}

bool write_groups::dequeue(std::size_t count) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!queue_.empty()) return true;
    leading_ = false;
    return false;
}

void write_groups::hand_over() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        handed_ = true;
    }
    handed_over_.notify_one();
}

void write_groups::run_writer_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        handed_over_.wait(lock, [this] { return handed_ || stopping_; });
        if (!handed_) return;
        handed_ = false;
        lock.unlock();
        while (write_front_group(nullptr)) {
        }
        lock.lock();
    }
}

}  // namespace kel::persistence
