#include "kernel/persistence/write_groups.hpp"

#include "core/testing/scoped_test_directory.hpp"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kel::persistence {
namespace {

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

// Each thread writes its batches in order: two records, and "<thread>/last"
// with the number of the write. Returns, per thread and write, whether the
// write succeeded.
std::vector<std::vector<bool>> write_concurrently(write_groups& groups, leveldb::DB& db) {
    std::vector<std::vector<bool>> succeeded(writer_threads, std::vector<bool>(writes_per_thread));
    std::vector<std::thread> writers;
    for (int t = 0; t < writer_threads; ++t) {
        writers.emplace_back([&, t] {
            for (int w = 0; w < writes_per_thread; ++w) {
                leveldb::WriteBatch batch;
                batch.Put(key_of(t, w, 'c'), value_of(t, w));
                batch.Put(key_of(t, w, 'm'), key_of(t, w, 'm'));
                batch.Put(std::to_string(t) + "/last", std::to_string(w));
                succeeded[t][w] = groups.write(db, false, batch).ok();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    return succeeded;
}

// Many writers at once: each write succeeds, every batch lands whole with its
// own values, and none lands twice or out of its thread's order (the last
// write's number stays last).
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

// A log file whose appends fail after a number of them.
class failing_log : public leveldb::WritableFile {
public:
    failing_log(leveldb::WritableFile* file, std::atomic<int>& appends_left) : file_(file), left_(appends_left) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
        if (left_.fetch_sub(1) <= 0) return leveldb::Status::IOError("the disk went away");
        return file_->Append(data);
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override { return file_->Flush(); }
    leveldb::Status Sync() override { return file_->Sync(); }

private:
    std::unique_ptr<leveldb::WritableFile> file_;
    std::atomic<int>& left_;
};

class failing_log_env : public leveldb::EnvWrapper {
public:
    failing_log_env() : EnvWrapper(leveldb::Env::Default()) {}
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
        const leveldb::Status status = target()->NewWritableFile(name, result);
        if (status.ok() && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            *result = new failing_log(*result, appends_left);
        }
        return status;
    }
    std::atomic<int> appends_left{1000000};
};

// When the log fails in the middle of a run, every writer still returns with
// a status, and what was answered as written is in the store.
TEST(write_groups, a_failing_log_answers_every_writer_and_loses_no_acknowledged_write) {
    testing::scoped_test_directory directory;
    failing_log_env env;
    const auto db = open_store(directory.path() / "db", &env);
    env.appends_left = 300;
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

}  // namespace
}  // namespace kel::persistence
