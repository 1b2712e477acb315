/*
 * Checks that the slices cover the whole index range without overlap, that their number follows
 * the count, and that one failing slice does not keep the others from running.
 */
#include "core/parallel_slices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace kel {
namespace {

TEST(for_each_slice, covers_each_index_once_in_as_many_slices_as_the_count_calls_for) {
    struct row {
        std::size_t count;
        std::size_t slices;
    };
    // With 256 items per slice, 255 / 256 gives 0, raised to 1; 2047 / 256 gives 7; 10000 / 256
    // gives 39, cut to 8.
    for (const row& r : {row{0, 1}, row{255, 1}, row{256, 1}, row{512, 2}, row{2047, 7}, row{10000, 8}}) {
        SCOPED_TRACE(r.count);
        std::vector<std::atomic<int>> visits(r.count);
        std::vector<std::atomic<int>> ran(8);
        const std::size_t slices = for_each_slice(r.count, 256, 8, [&](std::size_t slice, std::size_t begin, std::size_t end) {
            ++ran[slice];
            for (std::size_t i = begin; i < end; ++i) ++visits[i];
        });
        EXPECT_EQ(slices, r.slices);
        for (std::size_t i = 0; i < r.count; ++i) ASSERT_EQ(visits[i], 1) << i;
        for (std::size_t s = 0; s < 8; ++s) EXPECT_EQ(ran[s], s < slices ? 1 : 0) << s;
    }
}

TEST(for_each_slice, a_slice_that_throws_is_rethrown_once_every_slice_has_run) {
    std::atomic<int> finished{0};
    // 4096 / 256 is 16, cut to 8 slices; slice 3 throws before counting, which leaves 7.
    EXPECT_THROW(for_each_slice(4096, 256, 8,
                                [&](std::size_t slice, std::size_t, std::size_t) {
                                    if (slice == 3) throw std::runtime_error("slice 3");
                                    ++finished;
                                }),
                 std::runtime_error);
    EXPECT_EQ(finished, 7);
}

}  // namespace
}  // namespace kel
