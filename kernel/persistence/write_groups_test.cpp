#include "kernel/persistence/write_groups.hpp"

#include "core/testing/scoped_test_directory.hpp"
#include "kernel/testing/log_hook_env.hpp"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel::persistence {
namespace {

using kel::testing::log_hook_env;

constexpr int writer_threads = 8, writes_per_thread = 500;

std::string key_of(int thread, int write, char record) {
    return std::to_string(thread) + "/" + std::to_string(write) + record;
}

// Every 50th batch is larger than a group that a small batch heads may hold.
std::string value_of(int thread, int write) {
    const std::size_t size = write % 50 == 0 ? 300 << 10 : 100;
    return std::string(size, static_cast<char>('a' + (thread * writes_per_thread + write) % 26));
}

std::unique_ptr<leveldb::DB> open_store(const boost::filesystem::path& root, leveldb::Env* env = nullptr) {
    leveldb::Options options;
    options.create_if_missing = true;
    if (env != nullptr) options.env = env;
    leveldb::DB* opened = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, root.string(), &opened).ok());
    return std::unique_ptr<leveldb::DB>(opened);
}

// Counts the asynchronous writes still to be told, and waits for them.
class outstanding_writes {
public:
    void add() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    void done() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ == 0) zero_.notify_all();
    }
    bool wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        return zero_.wait_for(lock, std::chrono::seconds(60), [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_ = 0;
};

// Each thread writes its batches in order, every other one without waiting
// for it: two records, and "<thread>/last" with the number of the write.
// Returns, per thread and write, whether the write succeeded.
std::vector<std::vector<char>> write_concurrently(write_groups& groups, leveldb::DB& db) {
    std::vector<std::vector<char>> succeeded(writer_threads, std::vector<char>(writes_per_thread));
    outstanding_writes outstanding;
    std::vector<std::thread> writers;
    for (int t = 0; t < writer_threads; ++t) {
        writers.emplace_back([&, t] {
            for (int w = 0; w < writes_per_thread; ++w) {
                auto batch = std::make_shared<leveldb::WriteBatch>();
                batch->Put(key_of(t, w, 'c'), value_of(t, w));
                batch->Put(key_of(t, w, 'm'), key_of(t, w, 'm'));
                batch->Put(std::to_string(t) + "/last", std::to_string(w));
                if (w % 2 == 0) {
                    succeeded[t][w] = groups.write(db, false, *batch).ok();
                    continue;
                }
                outstanding.add();
                groups.write_async(db, *batch, [&, t, w, batch](const leveldb::Status& status) {
                    succeeded[t][w] = status.ok();
                    outstanding.done();
                });
            }
        });
    }
    for (auto& writer : writers) writer.join();
    if (!outstanding.wait_for_all()) {
        // The callbacks still to come point at this frame: stop here.
        std::fprintf(stderr, "asynchronous writes were never told\n");
        std::abort();
    }
    return succeeded;
}

// Many writers at once, waiting or not: each write succeeds, every batch
// lands whole with its own values, and none lands twice or out of its
// thread's order (the last write's number stays last).
TEST(write_groups, concurrent_writers_each_land_their_whole_batch_once) {
    testing::scoped_test_directory directory;
    const auto db = open_store(directory.path() / "db");
    write_groups groups;
    const auto succeeded = write_concurrently(groups, *db);

    std::string value;
    for (int t = 0; t < writer_threads; ++t) {
        for (int w = 0; w < writes_per_thread; ++w) {
            ASSERT_TRUE(succeeded[t][w]) << t << "/" << w;
            ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key_of(t, w, 'c'), &value).ok()) << t << "/" << w;
            ASSERT_EQ(value, value_of(t, w));
            ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key_of(t, w, 'm'), &value).ok()) << t << "/" << w;
            ASSERT_EQ(value, key_of(t, w, 'm'));
        }
        ASSERT_TRUE(db->Get(leveldb::ReadOptions(), std::to_string(t) + "/last", &value).ok());
        EXPECT_EQ(value, std::to_string(writes_per_thread - 1));
    }
}

// When the log fails in the middle of a run, every writer still hears of its
// write, and what was answered as written is in the store.
TEST(write_groups, a_failing_log_answers_every_writer_and_loses_no_acknowledged_write) {
    testing::scoped_test_directory directory;
    std::atomic<int> appends_left{1000000};
    log_hook_env env([&appends_left] {
        return appends_left.fetch_sub(1) <= 0 ? leveldb::Status::IOError("the disk went away") : leveldb::Status::OK();
    });
    const auto db = open_store(directory.path() / "db", &env);
    appends_left = 300;
    write_groups groups;
    const auto succeeded = write_concurrently(groups, *db);

    std::size_t failures = 0;
    std::string value;
    for (int t = 0; t < writer_threads; ++t) {
        for (int w = 0; w < writes_per_thread; ++w) {
            if (!succeeded[t][w]) {
                ++failures;
                continue;
            }
            ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key_of(t, w, 'c'), &value).ok()) << t << "/" << w;
            ASSERT_EQ(value, value_of(t, w));
        }
    }
    EXPECT_GT(failures, 0u);
}

// Holds the log's appends while closed, and counts those it holds.
struct log_gate {
    void close() {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = false;
        }
        changed.notify_all();
    }
    leveldb::Status pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [this] { return !closed; });
        --held;
        return leveldb::Status::OK();
    }
    bool wait_for_a_held_append() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return held > 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int held = 0;  // appends waiting at the gate
};

// While a leader's write is held in the log, an asynchronous writer queues
// and goes on at once; it is told once its own group is written.
TEST(write_groups, an_asynchronous_writer_goes_on_while_the_leader_writes) {
    testing::scoped_test_directory directory;
    log_gate gate;
    log_hook_env env([&gate] { return gate.pass(); });
    const auto db = open_store(directory.path() / "db", &env);
    write_groups groups;
    gate.close();
    leveldb::WriteBatch first;
    first.Put("first", "1");
    std::thread leader([&] { EXPECT_TRUE(groups.write(*db, false, first).ok()); });
    ASSERT_TRUE(gate.wait_for_a_held_append());

    leveldb::WriteBatch second;
    second.Put("second", "2");
    std::promise<leveldb::Status> told;
    groups.write_async(*db, second, [&told](const leveldb::Status& status) { told.set_value(status); });
    std::future<leveldb::Status> outcome = told.get_future();
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "told before its group was written";

    gate.open();
    leader.join();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get().ok());
    std::string value;
    EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "second", &value).ok());
    EXPECT_EQ(value, "2");
}

}  // namespace
}  // namespace kel::persistence
