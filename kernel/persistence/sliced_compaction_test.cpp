/*
 * Runs the sliced compaction against a fake database, so no store is opened and only the requested
 * ranges count. The recorder logs each range and can raise the stop flag from inside a
 * CompactRange call, which puts the stop at an exact slice without a second thread. One test
 * checks that the ranges join up and span the whole key space; the other checks the result and the
 * number of slices for stops at different moments.
 */
#include "kernel/persistence/sliced_compaction.hpp"

#include <boost/asio/error.hpp>

#include <leveldb/db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace kel::persistence {
namespace {

// A database that only records the ranges it is asked to compact, and
// raises `raise_during` while it compacts the slice `raise_at`.
class compaction_recorder : public leveldb::DB {
public:
    struct range {
        std::optional<std::string> begin;  // nullopt: from the first key
        std::optional<std::string> end;    // nullopt: to the last key
    };

    std::vector<range> compacted;
    std::atomic<bool>* raise_during = nullptr;
    std::size_t raise_at = 0;

    void CompactRange(const leveldb::Slice* begin, const leveldb::Slice* end) override {
        // The size before the push is the index of the slice under way: with raise_at 40, forty
        // ranges are recorded, the flag goes up, and this range is still recorded as the
        // forty-first.
        if (raise_during != nullptr && compacted.size() == raise_at) *raise_during = true;
        compacted.push_back({text_of(begin), text_of(end)});
    }

    // leveldb::DB declares these pure virtual, so they must exist for the recorder to be created;
    // the compaction calls none of them.
    leveldb::Status Put(const leveldb::WriteOptions&, const leveldb::Slice&, const leveldb::Slice&) override {
        return unused();
    }
    leveldb::Status Delete(const leveldb::WriteOptions&, const leveldb::Slice&) override { return unused(); }
    leveldb::Status Write(const leveldb::WriteOptions&, leveldb::WriteBatch*) override { return unused(); }
    leveldb::Status Get(const leveldb::ReadOptions&, const leveldb::Slice&, std::string*) override {
        return unused();
    }
    leveldb::Iterator* NewIterator(const leveldb::ReadOptions&) override { return nullptr; }
    const leveldb::Snapshot* GetSnapshot() override { return nullptr; }
    void ReleaseSnapshot(const leveldb::Snapshot*) override {}
    bool GetProperty(const leveldb::Slice&, std::string*) override { return false; }
    void GetApproximateSizes(const leveldb::Range*, int, uint64_t*) override {}

private:
    static std::optional<std::string> text_of(const leveldb::Slice* key) {
        if (key == nullptr) return std::nullopt;
        // Copied, because the slice points at a local of the compaction loop that is gone after
        // the pass.
        return key->ToString();
    }
    static leveldb::Status unused() { return leveldb::Status::NotSupported("compaction only"); }
};

TEST(sliced_compaction, the_slices_cover_every_key_in_order) {
    compaction_recorder db;
    ASSERT_FALSE(compact_in_slices(db, nullptr));
    ASSERT_EQ(db.compacted.size(), compaction_slices);
    EXPECT_FALSE(db.compacted.front().begin) << "the first slice starts at the first key";
    EXPECT_FALSE(db.compacted.back().end) << "the last slice ends at the last key";
    for (std::size_t slice = 1; slice < compaction_slices; ++slice) {
        ASSERT_TRUE(db.compacted[slice - 1].end && db.compacted[slice].begin) << slice;
        // Each slice begins where the one before ended: no key falls between.
        EXPECT_EQ(*db.compacted[slice].begin, *db.compacted[slice - 1].end) << slice;
        // Slice 1 must begin at byte 4 (1 * 256 / 64) and slice 32 at byte 128, which the cast to
        // char keeps as the same byte.
        EXPECT_EQ(*db.compacted[slice].begin, std::string(1, static_cast<char>(slice * 256 / compaction_slices)))
            << slice;
    }
}

// A stop raised before the compaction, or while a slice compacts, ends it
// before the next slice.
TEST(sliced_compaction, a_stop_ends_it_after_the_slice_under_way) {
    struct stop_case {
        const char* name;
        bool raised_before;
        std::size_t raised_during;  // the slice compacting when it is raised
        std::size_t slices_compacted;
    };
    const stop_case cases[] = {
        {"raised before the first slice", true, 0, 0},
        {"raised during the first slice", false, 0, 1},
        {"raised during slice 40", false, 40, 41},
        {"raised during the last slice", false, compaction_slices - 1, compaction_slices},
    };
    for (const auto& c : cases) {
        std::atomic<bool> abandoned{c.raised_before};
        compaction_recorder db;
        if (!c.raised_before) {
            db.raise_during = &abandoned;
            db.raise_at = c.raised_during;
        }
        const boost::system::error_code ended = compact_in_slices(db, &abandoned);
        // The flag is looked at only before a slice, so one raised during slice 63 comes too late:
        // all 64 are done and the result is success.
        const bool all_done = c.slices_compacted == compaction_slices;
        EXPECT_EQ(ended, all_done ? boost::system::error_code()
                                  : boost::system::error_code(boost::asio::error::operation_aborted))
            << c.name;
        EXPECT_EQ(db.compacted.size(), c.slices_compacted) << c.name;
    }
}

}  // namespace
}  // namespace kel::persistence
