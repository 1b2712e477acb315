// kel::for_each_slice: shares a list's indices out to threads in contiguous
// slices, for work that waits on the network one item at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kel {

// Runs work(slice, begin, end) over [0, count) in contiguous slices: one
// slice per `per_thread` items, at least one and at most `max_threads`, each
// slice on a thread of its own (the calling thread's when none can be
// started), the first on the calling thread; returns the
// number of slices once all have run. REQUIRES: `work` does not throw and is
// safe to run on several threads at once.
template <typename Work>
std::size_t for_each_slice(std::size_t count, std::size_t per_thread, std::size_t max_threads, Work work) {
    const std::size_t slices = std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, max_threads);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < slices; ++i) {
        const std::size_t begin = count * i / slices, end = count * (i + 1) / slices;
        try {
            threads.emplace_back([&work, i, begin, end] { work(i, begin, end); });
        } catch (const std::system_error&) {
            work(i, begin, end);  // no thread to be had: the slice runs here
        }
    }
    work(0, 0, count / slices);
    for (std::thread& thread : threads) thread.join();
    return slices;
}

}  // namespace kel
