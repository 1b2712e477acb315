#include "core/sys/process_limits.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sys
}  // namespace kel
