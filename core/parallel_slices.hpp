// kel::for_each_slice: shares a list's indices out to threads in contiguous
// slices, for work that waits on the network one item at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kel {

// Runs work(slice, begin, end) over [0, count) in contiguous slices: one
// slice per `per_thread` items, at least one and at most `max_threads`, the
// first on the calling thread and each other on a thread of its own (on the
// calling thread too when no thread can be started). Returns the number of
// slices once all have run; when a slice throws, the first exception is
// rethrown once every slice has ended. REQUIRES: `work` is safe to run on
// several threads at once.
template <typename Work>
std::size_t for_each_slice(std::size_t count, std::size_t per_thread, std::size_t max_threads, Work work) {
    const std::size_t slices = std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, max_threads);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto run = [&](std::size_t slice) noexcept {
        try {
            work(slice, count * slice / slices, count * (slice + 1) / slices);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(slices);
    for (std::size_t i = 1; i < slices; ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (...) {
            run(i);  // no thread to be had: the slice runs here
        }
    }
    run(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    return slices;
}

}  // namespace kel
