#include "kernel/persistence/write_groups.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <semaphore.h>

#include <cstddef>
#include <exception>
#include <vector>

namespace kel::persistence {

// A queued writer, on its own thread's stack. Whoever posts `wake` has
// written `done` and `status` before, and touches the writer no more after.
struct write_groups::writer {
    // sem_init fails only for a shared or too large semaphore.
    explicit writer(leveldb::WriteBatch& b) : batch(b) { sem_init(&wake, 0, 0); }
    ~writer() { sem_destroy(&wake); }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Waits to be woken; a writer woken as done first wakes the writers it
    // was given to wake.
    void wait() {
        while (sem_wait(&wake) != 0) {
            // interrupted by a signal
        }
        for (writer* next : to_wake) {
            if (next != nullptr) sem_post(&next->wake);
        }
    }

    leveldb::WriteBatch& batch;
    leveldb::Status status;
    bool failed = false;                     // the group failed without a status to copy
    bool done = false;                       // false when woken to lead
    writer* to_wake[2] = {nullptr, nullptr};  // of the same group
    sem_t wake;
};

leveldb::Status write_groups::write(leveldb::DB& db, bool sync, leveldb::WriteBatch& batch) {
    if (sync) {
        leveldb::WriteOptions options;
        options.sync = true;
        return db.Write(options, &batch);
    }
    writer self(batch);
    bool follows = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(&self);
        follows = leading_;
        leading_ = true;
    }
    if (follows) {
        self.wait();
        if (self.done) return self.failed ? group_failure() : std::move(self.status);
    }
    return lead(db, self);
}

leveldb::Status write_groups::group_failure() {
    return leveldb::Status::IOError("cannot write a group of batches");
}

// LevelDB is not written to survive an exception inside DB::Write: its
// queue of writers would keep this one. An exception there ends the process.
leveldb::Status write_groups::write_or_end(leveldb::DB& db, leveldb::WriteBatch& batch) noexcept {
    return db.Write(leveldb::WriteOptions(), &batch);
}

leveldb::Status write_groups::lead(leveldb::DB& db, writer& leader) {
    for (int led = 0;; ++led) {
        std::size_t group_size = 1;  // the front alone, until the group is known
        leveldb::Status status;
        bool failed = false;
        try {
            group_size = write_group(db, status);
        } catch (...) {
            // Thrown before the write: the front fails alone, and the writers
            // behind it stay queued for the next group.
            failed = true;
        }
        const bool leads_on =
            finish(group_size, status, failed, led == 0 ? &leader : nullptr, led + 1 < groups_per_leader);
        if (led == 0) {
            leader.failed = failed;
            leader.status = std::move(status);
        }
        if (!leads_on) break;
    }
    return leader.failed ? group_failure() : std::move(leader.status);
}

std::size_t write_groups::write_group(leveldb::DB& db, leveldb::Status& status) {
    std::vector<leveldb::WriteBatch*> batches;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t first = queue_.front()->batch.ApproximateSize();
        const std::size_t limit = first <= small_write_allowance ? first + small_write_allowance : largest_group;
        std::size_t size = 0;
        for (writer* queued : queue_) {
            size += queued->batch.ApproximateSize();
            if (!batches.empty() && size > limit) break;
            batches.push_back(&queued->batch);
        }
    }
    leveldb::WriteBatch combined;
    leveldb::WriteBatch* written = batches.front();
    if (batches.size() > 1) {
        for (leveldb::WriteBatch* batch : batches) combined.Append(*batch);
        written = &combined;
    }
    status = write_or_end(db, *written);
    return batches.size();
}

bool write_groups::finish(std::size_t group_size, const leveldb::Status& status, bool failed, const writer* leader,
                          bool may_lead_on) noexcept {
    // Under the lock, so that the group's writers need not be copied out;
    // a woken writer returns without taking it.
    // The writers of the group wake one another in a binary tree, so that
    // the leader, which goes on writing, wakes one of them only.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t first = leader != nullptr ? 1 : 0;  // the leader is the front of its first group
    const std::size_t woken = group_size - first;
    for (std::size_t i = 0; i < woken; ++i) {
        writer& member = *queue_[first + i];
        member.failed = failed;
        if (!failed) {
            try {
                member.status = status;  // an error's text is copied
            } catch (...) {
                member.failed = true;
            }
        }
        member.done = true;
        for (std::size_t child = 0; child < 2; ++child) {
            const std::size_t next = 2 * i + 1 + child;
            member.to_wake[child] = next < woken ? queue_[first + next] : nullptr;
        }
    }
    if (woken > 0) sem_post(&queue_[first]->wake);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(group_size));
    if (queue_.empty()) {
        leading_ = false;
        return false;
    }
    if (may_lead_on) return true;
    sem_post(&queue_.front()->wake);
    return false;
}

}  // namespace kel::persistence
