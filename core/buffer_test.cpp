/*
 * Exercises the buffer template and its shared handles, the first through an allocator that counts
 * blocks and can be told to fail. The fixture resets the allocator's static state before a test
 * and demands afterwards that no block is left, so its tests check for leaks as well. Helpers
 * build a known byte pattern, tell inline from heap storage by address and compare leading bytes.
 * The shared_buffer tests stand outside the fixture, because the factories they call do not use
 * the counting allocator.
 */
#include "core/buffer.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kel {
namespace {

// Serves blocks from the scalable allocator, counts them, and refuses every
// request while `failing` is set.
struct test_allocator {
    // The state is static because the allocator's functions are static too and see no object. All
    // test_buffers share it, so a value left by one test reaches the next unless SetUp resets it.
    static inline bool failing = false;
    static inline int live_blocks = 0;
    static inline int allocations = 0;

    static void* allocate(std::uint64_t size, std::size_t alignment) noexcept {
        // A refused request returns before the counters move, so it shows up neither as an
        // allocation nor as a leak.
        if (failing) {
            return nullptr;
        }
        ++allocations;
        ++live_blocks;
        return scalable_allocator::allocate(size, alignment);
    }
    static void deallocate(void* block) noexcept {
        // The count falls with every call, so giving a block back twice, or one never received,
        // takes it below zero and TearDown reports that too.
        --live_blocks;
        scalable_allocator::deallocate(block);
    }
};

using test_buffer = buffer<test_allocator>;

class buffer_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocation failure test ends with this flag still set; without the reset, later
        // tests in the same process would get no heap blocks.
        test_allocator::failing = false;
        test_allocator::allocations = 0;
        test_allocator::live_blocks = 0;
    }
    // Runs after the test body has returned and its local buffers are destroyed, so their blocks
    // should be back by now.
    void TearDown() override { EXPECT_EQ(test_allocator::live_blocks, 0) << "a heap block leaked"; }
};

// Bytes count up from `first` and wrap after 255: by default index 0 holds 1, index 39 holds 40
// and index 255 holds 0. Within 40 bytes no value repeats, so a shifted copy is noticed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first = 1) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Storage is inline when data() points into the object itself. A buffer without storage has a null
// data() and counts as not inline, so callers that mean a heap block must test for null as well.
bool is_inline(const test_buffer& b) {
    const auto* object = reinterpret_cast<const std::uint8_t*>(&b);
    return b.data() >= object && b.data() < object + sizeof b;
}

// The size is checked first so that the comparison stays within the buffer. `count` must not
// exceed bytes.size(), which is not checked; a count of 0 holds for any buffer.
bool holds(const test_buffer& b, const std::vector<std::uint8_t>& bytes, std::size_t count) {
    return b.size() >= count && std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), b.data());
}

// The boundary lies between 32 bytes, the largest inline size, and 33, the smallest that takes a
// heap block.
TEST_F(buffer_test, allocate_places_small_contents_inline_and_large_ones_aligned) {
    test_buffer none;
    // Null is the answer to a request for zero bytes as well as to a failed one, so callers have
    // to tell the two apart by the size they asked for.
    EXPECT_EQ(none.allocate(0), nullptr);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);

    test_buffer small;
    ASSERT_NE(small.allocate(32), nullptr);
    EXPECT_TRUE(is_inline(small));
    EXPECT_EQ(small.size(), 32u);

    test_buffer large;
    ASSERT_NE(large.allocate(33), nullptr);
    EXPECT_FALSE(is_inline(large));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % 32, 0u);
    // One allocation for all three buffers: neither the empty nor the 32 byte one went to the
    // allocator.
    EXPECT_EQ(test_allocator::allocations, 1);
}

TEST_F(buffer_test, resize_through_0_32_33_and_back_keeps_contents) {
    const auto bytes = pattern(40);
    test_buffer b;
    struct step {
        std::uint64_t size;
        bool inline_storage;
        std::size_t kept;  // leading bytes of `bytes` that must still be there
    };
    // Start from 20 written bytes; every step keeps what fits.
    ASSERT_FALSE(b.resize(20));
    // Only the first 20 bytes exist so far; the rest are written once the buffer has reached 40.
    std::copy(bytes.begin(), bytes.begin() + 20, b.data());
    // A heap buffer that grows back to 32 bytes or less moves inline again.
    const step steps[] = {{32, true, 20}, {33, false, 20}, {40, false, 20}, {10, false, 10},
                          {32, true, 10},  {0, true, 0},    {33, false, 0}};
    // The contents known at each step are the smallest size passed since they were written. After
    // the cut to 10, growing to 32 guarantees just those 10 bytes, and after the cut to 0 nothing
    // is left to compare at 33.
    for (const auto& s : steps) {
        ASSERT_FALSE(b.resize(s.size)) << s.size;
        EXPECT_EQ(b.size(), s.size);
        EXPECT_EQ(is_inline(b), s.inline_storage) << s.size;
        EXPECT_TRUE(holds(b, bytes, s.kept)) << s.size;
        if (!is_inline(b) && b.data() != nullptr) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 32, 0u) << s.size;
        }
        // Fills the second half after the check above, so the following cut to 10 starts from a
        // fully written heap block.
        if (s.size == 40) {
            std::copy(bytes.begin() + 20, bytes.end(), b.data() + 20);
        }
    }
}

// Counts the allocations: assign takes the first, the cut to 10 none, growing to 40 the second and
// reallocate to 64 the third. Growing back to 40 takes a new block although the old one was made
// for 40 bytes, so room given up by a cut is not reused.
TEST_F(buffer_test, shrinking_keeps_the_block_and_growing_copies_once) {
    const auto bytes = pattern(40);
    test_buffer b;
    ASSERT_FALSE(b.assign(bytes.data(), bytes.data() + bytes.size()));
    const std::uint8_t* block = b.data();
    ASSERT_FALSE(b.resize(10));
    EXPECT_EQ(b.data(), block);
    ASSERT_FALSE(b.resize(40));
    EXPECT_EQ(test_allocator::allocations, 2);
    EXPECT_TRUE(holds(b, bytes, 10));
    ASSERT_FALSE(b.reallocate(64));
    EXPECT_EQ(b.size(), 64u);
    EXPECT_EQ(test_allocator::allocations, 3);
}

// The 20 bytes are stored inline before failures begin. Each later request is above 32 bytes and
// needs the heap, so each must fail and leave size and contents as they were.
TEST_F(buffer_test, allocation_failure_is_reported_and_keeps_the_buffer) {
    const auto bytes = pattern(40);
    test_buffer b;
    ASSERT_FALSE(b.assign(bytes.data(), bytes.data() + 20));
    test_allocator::failing = true;
    const boost::system::error_code no_memory = out_of_memory_error();
    EXPECT_EQ(b.resize(33), no_memory);
    EXPECT_EQ(b.reallocate(100), no_memory);
    EXPECT_EQ(b.assign(bytes.data(), bytes.data() + 40), no_memory);
    EXPECT_EQ(b.size(), 20u);
    EXPECT_TRUE(holds(b, bytes, 20));

    test_buffer empty;
    // Unlike resize and assign, allocate returns a pointer, so its failure shows as null and not
    // as an error code.
    EXPECT_EQ(empty.allocate(33), nullptr);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
}

// Inline bytes live inside the source object and would vanish with it, so the target needs its own
// copy; a heap block can change owner by pointer alone.
TEST_F(buffer_test, move_takes_inline_bytes_into_own_storage_and_heap_blocks_by_pointer) {
    const auto bytes = pattern(40);
    test_buffer small_source;
    ASSERT_FALSE(small_source.assign(bytes.data(), bytes.data() + 5));
    test_buffer small_target;
    small_target = std::move(small_source);
    EXPECT_TRUE(is_inline(small_target));
    EXPECT_TRUE(holds(small_target, bytes, 5));
    // Reading the source after the move is intended: it must be an empty buffer with no pointer
    // left to the bytes it gave away.
    EXPECT_EQ(small_source.data(), nullptr);
    EXPECT_EQ(small_source.size(), 0u);

    test_buffer large_source;
    ASSERT_FALSE(large_source.assign(bytes.data(), bytes.data() + 40));
    const std::uint8_t* block = large_source.data();
    test_buffer large_target(std::move(large_source));
    EXPECT_EQ(large_target.data(), block);
    EXPECT_EQ(large_source.data(), nullptr);
    // One block, now with one owner. If the source still held it, both destructors would release
    // it and the final count would be -1.
    EXPECT_EQ(test_allocator::live_blocks, 1);
}

TEST_F(buffer_test, equality_compares_size_and_bytes) {
    const auto bytes = pattern(40);
    test_buffer empty;
    // An inline buffer cut to size 0 still points at its inline bytes; it
    // equals the empty buffer, which points nowhere.
    test_buffer zero_inline;
    ASSERT_NE(zero_inline.allocate(5), nullptr);
    ASSERT_FALSE(zero_inline.resize(0));
    ASSERT_EQ(zero_inline.size(), 0u);
    EXPECT_EQ(empty, zero_inline);
    EXPECT_EQ(zero_inline, empty);

    test_buffer a;
    test_buffer b;
    ASSERT_FALSE(a.assign(bytes.data(), bytes.data() + 40));
    ASSERT_FALSE(b.assign(bytes.data(), bytes.data() + 40));
    EXPECT_EQ(a, b);
    // Changes the last byte from 40 to 41 with the sizes still equal, so a comparison that stops
    // early would miss it.
    b.data()[39] ^= 1;
    EXPECT_NE(a, b);
    // The cut removes the changed byte, and the remaining 39 bytes match those of `a`; now the
    // size alone makes the difference.
    ASSERT_FALSE(b.resize(39));
    EXPECT_NE(a, b);
}

TEST(shared_buffer, factories_make_the_asked_size_or_report_no_memory) {
    // With no size given, the handle is not null but refers to a buffer of size 0. A null handle
    // is kept for failure.
    EXPECT_NE(make_buffer(), nullptr);
    EXPECT_EQ(make_buffer()->size(), 0u);

    boost::system::error_code ec;
    const auto sized = make_buffer(100, ec);
    ASSERT_NE(sized, nullptr);
    EXPECT_FALSE(ec);
    EXPECT_EQ(sized->size(), 100u);
    // The shared form keeps the heap block's alignment of the real allocator.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sized->data()) % 32, 0u);

    const auto bytes = pattern(50);
    const auto copy = make_buffer(bytes.data(), bytes.data() + bytes.size(), ec);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), copy->data()));

    // More than any machine has: refused, not an empty buffer.
    EXPECT_EQ(make_buffer(std::uint64_t{1} << 62, ec), nullptr);
    EXPECT_EQ(ec, out_of_memory_error());
}

TEST(shared_buffer, handles_share_one_buffer_until_the_last_goes) {
    shared_buffer first = make_buffer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.use_count(), 1u);
    {
        shared_buffer copy = first;
        EXPECT_EQ(copy, first);
        EXPECT_EQ(first.use_count(), 2u);
        // Moving passes the share on: the count stays 2 and the source becomes a null handle.
        shared_buffer moved = std::move(copy);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(copy.use_count(), 0u);
        EXPECT_EQ(first.use_count(), 2u);
        // Assigning a handle to itself, through another name, keeps it.
        shared_buffer& same = moved;
        // An assignment that released the old buffer before taking the new one could destroy it
        // here; the count must stay at 2, for `first` and `moved`.
        moved = same;
        EXPECT_EQ(first.use_count(), 2u);
        moved = std::move(same);
        EXPECT_EQ(moved, first);
        EXPECT_EQ(first.use_count(), 2u);
        moved = make_buffer();  // assigning over a handle lets its buffer go
        EXPECT_NE(moved, first);
        EXPECT_EQ(first.use_count(), 1u);
    }
    shared_buffer other;
    other = first;
    // Drops one of two shares, so the buffer lives on through `other` and can still be read.
    first.reset();
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(other.use_count(), 1u);
    EXPECT_EQ(other->size(), 0u);
}

TEST(shared_buffer, a_buffer_in_one_block_holds_its_bytes_after_the_object_and_moves_out_whole) {
    // Sizes whose blocks come from either allocator, and one past the
    // scalable allocator's size classes.
    const auto bytes = pattern(9000);
    for (const std::size_t size : {0, 1, 32, 33, 100, 5000, 9000}) {
        SCOPED_TRACE(size);
        // Starts with an error set, so the check below proves that success clears it.
        boost::system::error_code ec = make_error_code(boost::system::errc::io_error);
        const auto copy = make_buffer_in_one_block(bytes.data(), bytes.data() + size, ec);
        ASSERT_NE(copy, nullptr);
        EXPECT_FALSE(ec);
        ASSERT_EQ(copy->size(), size);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), copy->data()));
        // An empty buffer has no first byte whose place could be checked.
        if (size == 0) continue;
        // No block of its own: the bytes begin inside the object.
        const auto* object = reinterpret_cast<const std::uint8_t*>(copy.get());
        // Tests just where the bytes begin; a long run such as 9000 continues past the end of the
        // object.
        EXPECT_TRUE(copy->data() >= object && copy->data() < object + sizeof *copy);

        // Moving out must leave an empty buffer behind the handle, while the bytes arrive complete
        // in a buffer outside the shared block.
        buffer<scalable_allocator> moved(std::move(*copy));
        EXPECT_EQ(copy->size(), 0u);
        ASSERT_EQ(moved.size(), size);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), moved.data()));
    }
}

}  // namespace
}  // namespace kel
