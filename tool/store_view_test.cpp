// A store opened through its view: LevelDB's compactions, which would write
// a rewritten copy of the store into memory, fail at once and end; reading
// goes on, and the store's files stay as they were.

#include "core/testing/scoped_test_directory.hpp"
#include "tool/store.hpp"

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <boost/filesystem.hpp>

#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = boost::filesystem;

std::map<std::string, std::string> files_in(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& file : fs::directory_iterator(directory)) {
        files[file.path().filename().string()] = kel::testing::read_file(file.path());
    }
    return files;
}

TEST(store_view, a_compaction_of_a_store_read_in_place_fails_and_reading_goes_on) {
    const kel::testing::scoped_test_directory directory;
    const std::string store = (directory.path() / "db").string();
    {
        leveldb::Options options;
        options.create_if_missing = true;
        options.write_buffer_size = 64 * 1024;  // several tables
        leveldb::DB* db = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(options, store, &db).ok());
        const std::unique_ptr<leveldb::DB> owned(db);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(db->Put({}, "key" + std::to_string(i), std::string(100, static_cast<char>('a' + i % 26))).ok());
        }
    }
    const auto before = files_in(store);

    const std::unique_ptr<kel::tool::opened_store> opened = kel::tool::open_store(store);
    ASSERT_TRUE(opened);
    opened->db->CompactRange(nullptr, nullptr);
    std::string value;
    EXPECT_TRUE(opened->db->Get({}, "key1999", &value).ok());
    EXPECT_EQ(value, std::string(100, 'a' + 1999 % 26));
    std::size_t records = 0;
    EXPECT_TRUE(kel::tool::walk_store(*opened, [&](const leveldb::Slice&, const leveldb::Slice&) { return ++records; }));
    EXPECT_EQ(records, 2000u);
    std::string level_files;
    ASSERT_TRUE(opened->db->GetProperty("leveldb.num-files-at-level0", &level_files));
    EXPECT_NE(level_files, "0");  // left as they were, not compacted
    EXPECT_EQ(files_in(store), before);
}

}  // namespace
