#include "core/sys/allocator_caches.hpp"

#include "core/sys/proc_files.hpp"

#include <gtest/gtest.h>

#include <tbb/scalable_allocator.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kel {
namespace sys {
namespace {

// The process's resident anonymous memory, in KiB.
std::uint64_t resident_anonymous_kib() {
    char status[8192];
    std::uint64_t kib = 0;
    if (read_small_file("/proc/self/status", status, sizeof status) < 0 ||
        !find_number_field(status, "RssAnon:", kib)) {
        ADD_FAILURE() << "no RssAnon in /proc/self/status";
    }
    return kib;
}

// A thread takes 64 MiB of small blocks and ends; another thread frees
// them. The allocator keeps them, and gives at least half back to the
// system once its caches are released.
TEST(allocator_caches, blocks_freed_by_another_thread_go_back_to_the_system_when_released) {
    constexpr std::uint64_t total = 64u << 20;
    for (const std::size_t size : {64u, 512u, 4000u}) {
        std::vector<void*> blocks(total / size);
        std::thread([&] {
            for (void*& block : blocks) {
                block = scalable_malloc(size);
                ASSERT_NE(block, nullptr);
                std::memset(block, 1, size);
            }
        }).join();
        const std::uint64_t with_blocks = resident_anonymous_kib();
        std::thread([&] {
            for (void* block : blocks) scalable_free(block);
        }).join();

        EXPECT_TRUE(release_allocator_caches()) << size << "-byte blocks";
        EXPECT_LT(resident_anonymous_kib(), with_blocks - total / 1024 / 2) << size << "-byte blocks";
    }
}

// A thread fills its arena of the C library's allocator with 64 MiB of
// blocks and frees all but the last, which keeps the arena from shrinking
// from its top. A release gives at least half of the free pages back.
TEST(allocator_caches, pages_freed_inside_an_arena_go_back_to_the_system_when_released) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks in quarantine";
#endif
    constexpr std::uint64_t total = 64u << 20;
    constexpr std::size_t size = 4000;
    std::vector<void*> blocks(total / size);
    std::uint64_t with_blocks = 0;
    std::thread([&] {
        for (void*& block : blocks) {
            block = std::malloc(size);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, size);
        }
        with_blocks = resident_anonymous_kib();
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
    }).join();

    release_allocator_caches();
    EXPECT_LT(resident_anonymous_kib(), with_blocks - total / 1024 / 2);
    std::free(blocks.back());
}

}  // namespace
}  // namespace sys
}  // namespace kel
