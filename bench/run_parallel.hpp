// For the benchmark programs: one body over many threads, timed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace kel::bench {

// Runs body(i) for i in [0, n), split over `threads` threads; returns
// operations per second.
inline double run_parallel(int threads, std::size_t n, const std::function<void(std::size_t)>& body) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::size_t first = n * t / threads, last = n * (t + 1) / threads;
            for (std::size_t i = first; i < last; ++i) body(i);
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(n) / seconds;
}

}  // namespace kel::bench
