#include "core/sys/process_limits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <malloc.h>
#include <sys/resource.h>

namespace kel {
namespace sys {
namespace {

rlimit limit_of(int resource) {
    rlimit limit{};
    getrlimit(resource, &limit);
    return limit;
}

TEST(process_limits, descriptor_limit_rises_to_the_hard_limit) {
    rlimit before = limit_of(RLIMIT_NOFILE);
    if (before.rlim_cur > 64) {
        before.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    }
    ASSERT_FALSE(raise_descriptor_limit());
    const rlimit after = limit_of(RLIMIT_NOFILE);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
}

TEST(process_limits, stack_size_grows_but_never_shrinks) {
    rlimit start = limit_of(RLIMIT_STACK);
    if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 32u << 20) GTEST_SKIP() << "hard stack limit too low";
    start.rlim_cur = 8u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &start), 0);
    ASSERT_FALSE(set_stack_size(16u << 20));
    EXPECT_EQ(limit_of(RLIMIT_STACK).rlim_cur, 16u << 20);
    ASSERT_FALSE(set_stack_size(1u << 20));
    EXPECT_EQ(limit_of(RLIMIT_STACK).rlim_cur, 16u << 20);
}

// A large block freed must not make the allocator keep the next ones: a
// range list of a megabyte made after a larger one goes back to the system
// when freed, and is not left in an arena.
TEST(process_limits, blocks_freed_after_a_larger_one_go_back_to_the_system) {
    if (!limit_allocator_retention()) GTEST_SKIP() << "this allocator (a sanitizer's) takes no settings";
    static void* volatile block;
    block = std::malloc(16u << 20);
    std::free(block);
    const std::size_t mapped_before = mallinfo2().hblkhd;
    block = std::malloc(1u << 20);
    const std::size_t mapped_with_block = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(mapped_with_block, mapped_before + (1u << 20));
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
}

}  // namespace
}  // namespace sys
}  // namespace kel
