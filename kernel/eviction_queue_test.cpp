#include "kernel/eviction_queue.hpp"
#include "kernel/numbered_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace kel::kernel {
namespace {

id key_of(std::uint64_t n) {
    id key;
    key.w0 = n;
    return key;
}

// Pushes keys[first, last) on a thread of its own, hence a lane of its own.
void push_on_a_new_thread(eviction_queue& queue, std::uint64_t first, std::uint64_t last) {
    std::thread([&queue, first, last] {
        for (std::uint64_t n = first; n < last; ++n) queue.push(key_of(n));
    }).join();
}

TEST(eviction_queue, pops_in_the_order_of_the_pushes_across_threads) {
    eviction_queue queue;
    // A busy thread first, then a quiet one, then the busy lane's successor again.
    push_on_a_new_thread(queue, 0, 100);
    push_on_a_new_thread(queue, 100, 101);
    push_on_a_new_thread(queue, 101, 150);
    id key;
    for (std::uint64_t n = 0; n < 150; ++n) {
        ASSERT_TRUE(queue.try_pop(key)) << n;
        EXPECT_EQ(key, key_of(n));
    }
    EXPECT_FALSE(queue.try_pop(key));
    push_on_a_new_thread(queue, 150, 160);
    queue.clear();
    EXPECT_FALSE(queue.try_pop(key));
}

TEST(eviction_queue, concurrent_pushes_and_pops_lose_and_repeat_nothing) {
    constexpr int pushers = 4;
    constexpr std::uint64_t per_pusher = 20000;
    eviction_queue queue;
    std::vector<std::vector<id>> popped(2);
    std::atomic<int> pushing{pushers};
    std::vector<std::thread> threads;
    for (int p = 0; p < pushers; ++p) {
        threads.emplace_back([&, p] {
            for (std::uint64_t n = 0; n < per_pusher; ++n) queue.push(key_of(p * per_pusher + n));
            --pushing;
        });
    }
    for (auto& out : popped) {
        threads.emplace_back([&] {
            id key;
            for (;;) {
                const bool done = pushing == 0;
                if (queue.try_pop(key)) {
                    out.push_back(key);
                } else if (done) {
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<id> seen;
    for (const auto& out : popped) {
        for (const id& key : out) EXPECT_TRUE(seen.insert(key).second);
    }
    EXPECT_EQ(seen.size(), pushers * per_pusher);
}

TEST(eviction_queue, pops_during_a_drop_of_stale_pushes_still_find_the_queued_identifiers) {
    eviction_queue queue;
    // key 0 was dropped (stale), key 1 is resident and queued twice: the
    // drop keeps key 1's latest push only.
    for (const std::uint64_t n : {0, 1, 1}) queue.push(key_of(n));
    std::vector<id> popped_meanwhile;
    queue.drop_stale([&](const id& key) {
        // An evictor pops while the drop asks about residence.
        id popped;
        if (popped_meanwhile.empty() && queue.try_pop(popped)) popped_meanwhile.push_back(popped);
        return key == key_of(1);
    });
    EXPECT_EQ(popped_meanwhile, std::vector<id>{key_of(0)});
    std::vector<id> left;
    for (id key; queue.try_pop(key);) left.push_back(key);
    EXPECT_EQ(left, std::vector<id>{key_of(1)});
    EXPECT_EQ(queue.length(), 0u);
}

// The numbers queued in one lane's FIFO, each checked against its key.
std::vector<std::uint64_t> numbers_of(const numbered_keys& keys) {
    std::vector<std::uint64_t> result;
    keys.for_each([&](std::uint64_t number, const id& key) {
        EXPECT_EQ(key, key_of(number));
        result.push_back(number);
    });
    return result;
}

// Numbers that fill blocks, and numbers too far apart for one block (a
// quiet lane between busy ones): each comes back with its own key, in order.
TEST(numbered_keys, keeps_each_number_with_its_key_across_blocks) {
    std::vector<std::uint64_t> pushed;
    for (std::uint64_t n = 0; n < 200; ++n) pushed.push_back(3 * n);
    pushed.push_back((std::uint64_t{1} << 32) + 600);
    pushed.push_back((std::uint64_t{1} << 40));
    pushed.push_back((std::uint64_t{1} << 40) + 1);

    numbered_keys keys;
    for (const std::uint64_t n : pushed) keys.push_back(n, key_of(n));
    ASSERT_EQ(numbers_of(keys), pushed);

    // Every other one goes; the rest keep their order and numbers.
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < pushed.size(); i += 2) kept.push_back(pushed[i]);
    const auto is_kept = [&](std::uint64_t number, const id&) {
        return std::binary_search(kept.begin(), kept.end(), number);
    };
    EXPECT_EQ(keys.keep_if(is_kept), pushed.size() - kept.size());
    EXPECT_EQ(numbers_of(keys), kept);

    for (const std::uint64_t n : kept) {
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.front_number(), n);
        EXPECT_EQ(keys.pop_front(), key_of(n));
    }
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(keys.size(), 0u);
    keys.push_back(7, key_of(7));
    keys.clear();
    EXPECT_TRUE(keys.empty());
}

// Offsets at the edge of 4 bytes: measured from the block's first number, the
// largest kept in the block, the next one starting a block of its own.
TEST(numbered_keys, offsets_at_the_edge_of_four_bytes) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    const std::vector<std::vector<std::uint64_t>> rows = {
        {5, 5 + (top + 1) / 2, 5 + top, 5 + top + 1},  // the largest offset, then the first too far
        {0, 70000, 3000000000, top + 2},               // each within 4 bytes of the last, not of the first
    };
    for (const auto& pushed : rows) {
        numbered_keys keys;
        for (const std::uint64_t n : pushed) keys.push_back(n, key_of(n));
        EXPECT_EQ(numbers_of(keys), pushed);
    }
}

// Pushes (some far apart), pops and drops at random, against a plain FIFO:
// drops pack blocks in place, so they must keep every survivor's number.
TEST(numbered_keys, behaves_like_a_fifo_under_random_operations) {
    std::mt19937_64 random(20261215);
    numbered_keys keys;
    std::deque<std::uint64_t> model;
    std::uint64_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = random() % 100;
        if (what < 60) {
            next += random() % 50 == 0 ? (std::uint64_t{1} << 32) + random() % 1000 : 1 + random() % 3;
            keys.push_back(next, key_of(next));
            model.push_back(next);
        } else if (what < 95) {
            if (model.empty()) continue;
            ASSERT_EQ(keys.front_number(), model.front()) << step;
            ASSERT_EQ(keys.pop_front(), key_of(model.front())) << step;
            model.pop_front();
        } else {
            const std::uint64_t divisor = 2 + random() % 3;
            const auto keep = [&](std::uint64_t number) { return number % divisor != 0; };
            const std::size_t before = model.size();
            model.erase(std::remove_if(model.begin(), model.end(), [&](std::uint64_t n) { return !keep(n); }),
                        model.end());
            ASSERT_EQ(keys.keep_if([&](std::uint64_t number, const id&) { return keep(number); }),
                      before - model.size());
            ASSERT_EQ(numbers_of(keys), std::vector<std::uint64_t>(model.begin(), model.end())) << step;
        }
        ASSERT_EQ(keys.size(), model.size()) << step;
        ASSERT_EQ(keys.empty(), model.empty()) << step;
    }
}

}  // namespace
}  // namespace kel::kernel
