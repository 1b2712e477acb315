#include "kernel/persistence/write_groups.hpp"

#include "core/testing/scoped_test_directory.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kel::persistence {
namespace {

// Many writers at once, small batches and some larger than a group may
// hold: each write succeeds, and every batch lands whole, with its own
// values.
TEST(write_groups, concurrent_writers_each_land_their_whole_batch) {
    testing::scoped_test_directory directory;
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* opened = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, (directory.path() / "db").string(), &opened).ok());
    const std::unique_ptr<leveldb::DB> db(opened);

    write_groups groups;
    constexpr int threads = 8, writes = 500;
    const auto value_of = [](int thread, int write) {
        // Every 50th batch is larger than a group of small batches may grow.
        const std::size_t size = write % 50 == 0 ? 300 << 10 : 100;
        return std::string(size, static_cast<char>('a' + (thread * writes + write) % 26));
    };
    const auto key_of = [](int thread, int write, char record) {
        return std::to_string(thread) + "/" + std::to_string(write) + record;
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int w = 0; w < writes; ++w) {
                leveldb::WriteBatch batch;
                batch.Put(key_of(t, w, 'c'), value_of(t, w));
                batch.Put(key_of(t, w, 'm'), key_of(t, w, 'm'));
                EXPECT_TRUE(groups.write(*db, false, batch).ok());
            }
        });
    }
    for (auto& writer : writers) writer.join();

    std::string value;
    for (int t = 0; t < threads; ++t) {
        for (int w = 0; w < writes; ++w) {
            ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key_of(t, w, 'c'), &value).ok()) << t << "/" << w;
            ASSERT_EQ(value, value_of(t, w));
            ASSERT_TRUE(db->Get(leveldb::ReadOptions(), key_of(t, w, 'm'), &value).ok()) << t << "/" << w;
            ASSERT_EQ(value, key_of(t, w, 'm'));
        }
    }
}

}  // namespace
}  // namespace kel::persistence
