// The record index keeps removal records within a count and a byte bound,
// pushing out those that expire first, never the one just added.
#include "kernel/record_index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kel::kernel {
namespace {

// The number fills one word alone, so distinct numbers give distinct keys and an expiry can be
// turned back into its key.
id key_of(std::uint64_t n) { return id{n, 0, 0, 0}; }

struct added {
    std::uint64_t key;  // and its expiry
    std::uint64_t cost;
};

TEST(record_index, a_record_added_beyond_a_bound_pushes_out_those_that_expire_first) {
    struct case_ {
        const char* name;
        record_index::bounds bounds;
        std::vector<added> records;
        std::vector<std::uint64_t> pushed;  // keys, in the order they went
        std::size_t kept;
        std::uint64_t bytes;
    };
    // In the row with a large record the third add makes 400 bytes against 250: dropping key 1
    // leaves 300, still too many, and dropping key 2 leaves 200. With keys 5, 6 and 1, key 1
    // expires first but was just added, so 5 goes instead.
    const std::vector<case_> cases = {
        {"within both bounds", {3, 1000}, {{1, 100}, {2, 100}, {3, 100}}, {}, 3, 300},
        {"beyond the count", {2, 1000}, {{1, 100}, {2, 100}, {3, 100}}, {1}, 2, 200},
        {"beyond the bytes", {10, 250}, {{1, 100}, {2, 100}, {3, 100}}, {1}, 2, 200},
        {"a large record pushes out several", {10, 250}, {{1, 100}, {2, 100}, {3, 200}}, {1, 2}, 1, 200},
        {"a record beyond the bytes alone is kept", {10, 250}, {{1, 100}, {2, 400}}, {1}, 1, 400},
        {"the latest record expires first and stays", {2, 1000}, {{5, 100}, {6, 100}, {1, 100}}, {5}, 2, 200},
        {"a replaced record counts once", {2, 1000}, {{1, 100}, {1, 150}, {2, 100}}, {}, 2, 250},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        record_index index;
        std::vector<record_index::pushed_out> out;
        // `out` gathers across the adds of a case, so the order between adds is checked too.
        for (const added& r : c.records) index.add(key_of(r.key), r.key, r.cost, c.bounds, out);
        std::vector<std::uint64_t> pushed;
        for (const record_index::pushed_out& p : out) {
            // Key and expiry were added as one number, so a pair mixed from two records would show
            // here.
            EXPECT_EQ(p.key, key_of(p.expiry));
            pushed.push_back(p.expiry);
        }
        EXPECT_EQ(pushed, c.pushed);
        EXPECT_EQ(index.size(), c.kept);
        EXPECT_EQ(index.bytes(), c.bytes);
    }
}

TEST(record_index, expired_records_leave_a_batch_at_a_time_with_their_bytes) {
    record_index index;
    std::vector<record_index::pushed_out> out;
    for (std::uint64_t n = 1; n <= 5; ++n) index.add(key_of(n), n, 10, {100, 1000}, out);
    // At time 4 four records are due, the one expiring at exactly 4 included, and the batch limit
    // of 2 spreads them over two calls.
    EXPECT_EQ(index.take_expired(4, 2), (std::vector<id>{key_of(1), key_of(2)}));
    EXPECT_EQ(index.take_expired(4, 2), (std::vector<id>{key_of(3), key_of(4)}));
    EXPECT_TRUE(index.take_expired(4, 2).empty());
    // Record 5 is not due at 4 and leaves by erase, so the zero totals cover both ways out.
    index.erase(key_of(5));
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.bytes(), 0u);
}

}  // namespace
}  // namespace kel::kernel
