// Statements through the kernel gate, in process: put, find and update over
// 1,000,000 entries of 100-byte contents with aliases of about 16 bytes, at 1,
// 4 and 8 threads, on the transient and the persistent flavour (sync off).
// The same keys and values in a tbb::concurrent_hash_map are the baseline.
// Prints statements per second, the ratio to the baseline and, after loading,
// the resident memory per entry (VmRSS of /proc/self/status).
//
// Usage: kernel_bench [entries [transient|persistent]]
#include "kernel/testing/kernel_harness.hpp"

#include <tbb/concurrent_hash_map.h>

#include <boost/format.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kel;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t now = 1'700'000'000'000'000;
const int thread_counts[] = {1, 4, 8};

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

struct workload {
    std::vector<std::string> aliases;
    std::vector<id> ids;
    std::string content = std::string(100, 'c');
    std::string other = std::string(100, 'u');

    explicit workload(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            aliases.push_back((boost::format("bench/key/%08u") % i).str());  // 16 bytes and the zero
            ids.push_back(testing::id_of(aliases.back()));
        }
    }
};

// Runs body(i) for i in [0, n), split over `threads` threads; returns
// operations per second.
double run_parallel(int threads, std::size_t n, const std::function<void(std::size_t)>& body) {
    const auto start = clock_type::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::size_t first = n * t / threads, last = n * (t + 1) / threads;
            for (std::size_t i = first; i < last; ++i) body(i);
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return static_cast<double>(n) / seconds;
}

// A read pattern that does not walk memory in insertion order.
std::size_t scattered(std::size_t i, std::size_t n) { return (i * 2654435761u) % n; }

struct figures {
    double put[3], find[3], update[3];
};

figures baseline(const workload& w) {
    using map = tbb::concurrent_hash_map<id, shared_buffer, kernel::id_hash>;
    figures f{};
    const std::size_t n = w.ids.size();
    const auto bytes = [](const std::string& s) {
        boost::system::error_code ec;
        return make_buffer(reinterpret_cast<const std::uint8_t*>(s.data()),
                           reinterpret_cast<const std::uint8_t*>(s.data()) + s.size(), ec);
    };
    for (int k = 0; k < 3; ++k) {
        map m;
        f.put[k] = run_parallel(thread_counts[k], n, [&](std::size_t i) {
            map::accessor a;
            m.insert(a, w.ids[i]);
            a->second = bytes(w.content);
        });
        f.find[k] = run_parallel(thread_counts[k], n, [&](std::size_t i) {
            map::const_accessor a;
            if (m.find(a, w.ids[scattered(i, n)])) {
                shared_buffer result = a->second;
            }
        });
        f.update[k] = run_parallel(thread_counts[k], n, [&](std::size_t i) {
            map::accessor a;
            if (m.find(a, w.ids[i])) a->second = bytes(w.other);
        });
    }
    return f;
}

template <typename P>
figures measure(const workload& w, double& bytes_per_entry) {
    figures f{};
    const std::size_t n = w.ids.size();
    testing::kernel_harness<P> node({2 * n, 8ull << 30, 0});
    const auto request = [&](std::size_t i, network::node_message m) {
        chord::chord_carrier_request carrier(node_info{}, w.ids[i], 0, std::move(m), 1, now, 0);
        node.kernel().execute(carrier, nullptr);
    };
    const auto put = [&](std::size_t i) {
        request(i, network::node_request_put{testing::alias_bytes(w.aliases[i]), slice(w.content), 0});
    };
    for (int k = 0; k < 3; ++k) {
        node.kernel().entries().remove_all();
        const std::uint64_t before = resident_bytes();
        f.put[k] = run_parallel(thread_counts[k], n, put);
        if (k == 0) bytes_per_entry = static_cast<double>(resident_bytes() - before) / static_cast<double>(n);
        f.find[k] = run_parallel(thread_counts[k], n,
                                 [&](std::size_t i) { request(scattered(i, n), network::node_request_get{}); });
        f.update[k] = run_parallel(thread_counts[k], n, [&](std::size_t i) {
            request(i, network::node_request_update{testing::alias_bytes(w.aliases[i]), slice(w.other), 0});
        });
    }
    return f;
}

void print(const char* flavour, const figures& f, const figures& base) {
    const char* names[] = {"put", "find", "update"};
    const double* kernel_rows[] = {f.put, f.find, f.update};
    const double* base_rows[] = {base.put, base.find, base.update};
    for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 3; ++k) {
            std::printf("%-10s %-7s %d threads: %12.0f statements/s  baseline %12.0f/s  baseline/kernel %.2f\n", flavour,
                        names[s], thread_counts[k], kernel_rows[s][k], base_rows[s][k],
                        base_rows[s][k] / kernel_rows[s][k]);
        }
    }
    std::printf("%-10s find scaling: 8 threads / 1 thread = %.2f\n", flavour, f.find[2] / f.find[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const workload w(n);
    const figures base = baseline(w);
    double transient_bytes = 0, persistent_bytes = 0;
    const std::string only = argc > 2 ? argv[2] : "";
    if (only != "persistent") {
        const figures transient = measure<persistence::none>(w, transient_bytes);
        print("transient", transient, base);
        std::printf("transient  resident memory per entry after loading: %.0f bytes\n", transient_bytes);
    }
    if (only != "transient") {
        const figures persistent = measure<persistence::key_value>(w, persistent_bytes);
        print("persistent", persistent, base);
        std::printf("persistent resident memory per entry after loading: %.0f bytes\n", persistent_bytes);
    }
    return 0;
}
