#include "kernel/reader_writer_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <time.h>

namespace kel::kernel {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Holds the lock in one mode on another thread for `hold`, meanwhile takes it
// in the other mode here, and returns the processor time this thread spent
// waiting, in milliseconds.
template <typename Holder, typename Waiter>
double waiting_cost(reader_writer_lock& lock, std::chrono::milliseconds hold) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        Holder guard(lock);
        held = true;
        std::this_thread::sleep_for(hold);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    const auto before = thread_cpu_time();
    { Waiter guard(lock); }
    const std::chrono::duration<double, std::milli> spent = thread_cpu_time() - before;
    holder.join();
    return spent.count();
}

// A waiter sleeps until the lock is free rather than keep a processor busy:
// on a machine whose cores are all taken, a spinning or yielding waiter
// takes time from the thread it waits for.
TEST(reader_writer_lock, waiters_sleep_instead_of_spinning) {
    using shared = std::shared_lock<reader_writer_lock>;
    using exclusive = std::unique_lock<reader_writer_lock>;
    reader_writer_lock lock;
    const auto hold = 300ms;
    const double bound = 100;  // milliseconds of processor time
    const auto writer_after_reader = waiting_cost<shared, exclusive>(lock, hold);
    const auto reader_after_writer = waiting_cost<exclusive, shared>(lock, hold);
    const auto writer_after_writer = waiting_cost<exclusive, exclusive>(lock, hold);
    EXPECT_LT(writer_after_reader, bound) << "a writer waiting for a reader";
    EXPECT_LT(reader_after_writer, bound) << "a reader waiting for a writer";
    EXPECT_LT(writer_after_writer, bound) << "a writer waiting for a writer";
}

// Readers and writers on many threads: a writer is alone, and every change
// made under the lock is seen whole.
TEST(reader_writer_lock, writers_exclude_readers_and_writers) {
    reader_writer_lock lock;
    std::uint64_t first = 0, second = 0;  // equal whenever no writer holds the lock
    std::atomic<int> inside{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 16 == 0) {
                    std::unique_lock<reader_writer_lock> guard(lock);
                    if (inside.fetch_add(1) != 0) broken = true;
                    ++first;
                    std::this_thread::yield();
                    ++second;
                    inside.fetch_sub(1);
                } else {
                    std::shared_lock<reader_writer_lock> guard(lock);
                    if (first != second) broken = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(first, 8u * 2000 / 16);
    EXPECT_EQ(first, second);
}

// A read hold taken on one thread and let go of on another (a write that
// ends on the store's thread) leaves no reader behind: a writer gets in.
TEST(reader_writer_lock, a_read_hold_handed_to_another_thread_lets_a_writer_in) {
    // Leaked if the test fails: the blocked writer still points at it.
    auto* lock = new reader_writer_lock;
    auto hold = std::make_unique<handed_read_guard>(*lock);
    const std::size_t taken_in = statistics::thread_slot();
    // Let go of on a thread of another slot, as a rule, but not on a
    // thread that happens to share the taker's slot.
    for (bool let_go = false; !let_go;) {
        std::thread([&] {
            if (statistics::thread_slot() == taken_in) return;
            hold->unlock();
            let_go = true;
        }).join();
    }
    std::atomic<bool> written{false};
    std::thread writer([lock, &written] {
        std::unique_lock<reader_writer_lock> guard(*lock);
        written = true;
    });
    for (int i = 0; i < 500 && !written; ++i) std::this_thread::sleep_for(10ms);
    if (!written) {
        writer.detach();
        FAIL() << "the writer still waits for the reader that was let go of";
    }
    writer.join();
    hold.reset();  // let go of already: nothing happens
    { std::unique_lock<reader_writer_lock> again(*lock); }
    delete lock;
}

}  // namespace
}  // namespace kel::kernel
