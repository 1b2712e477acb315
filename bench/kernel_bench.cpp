// Statements through the kernel gate, in process: put, find and update over
// 1,000,000 entries of 100-byte contents with aliases of about 16 bytes, at 1,
// 4 and 8 threads, on the transient and the persistent flavour (sync off).
// The same keys and values in a tbb::concurrent_hash_map are the baseline.
// Prints statements per second, the ratio to the baseline and, after loading,
// the resident memory per entry (VmRSS of /proc/self/status).
//
// Each side (baseline, transient, persistent) runs in a process of its own,
// forked before anything is allocated: a side measured after another would
// reuse the memory the other freed and look smaller than it is.
//
// With "range", it measures instead a whole-ring range listing over all the
// entries of each flavour, and the latency of the gets that one thread sends
// meanwhile (the listing must not stop the other statements).
//
// Usage: kernel_bench [entries [transient|persistent|range]]
#include "bench/own_process.hpp"
#include "bench/run_parallel.hpp"
#include "kernel/testing/kernel_harness.hpp"

#include <tbb/concurrent_hash_map.h>

#include <boost/format.hpp>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>


namespace {

using namespace kel;
using bench::in_own_process;
using bench::resident_bytes;
using bench::run_parallel;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t now = 1'700'000'000'000'000;
const int thread_counts[] = {1, 4, 8};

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

// A read pattern that does not walk memory in insertion order.
std::size_t scattered(std::size_t i, std::size_t n) { return (i * 2654435761u) % n; }

struct figures {
    double put[3], find[3], update[3];
    double bytes_per_entry;  // resident memory added by loading, per entry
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
        const std::uint64_t before = resident_bytes();
        f.put[k] = run_parallel(thread_counts[k], n, [&](std::size_t i) {
            map::accessor a;
            m.insert(a, w.ids[i]);
            a->second = bytes(w.content);
        });
        if (k == 0) f.bytes_per_entry = static_cast<double>(resident_bytes() - before) / static_cast<double>(n);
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
figures measure(const workload& w) {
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
        if (k == 0) f.bytes_per_entry = static_cast<double>(resident_bytes() - before) / static_cast<double>(n);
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
    std::printf("%-10s resident memory per entry after loading: %.0f bytes (baseline %.0f)\n", flavour,
                f.bytes_per_entry, base.bytes_per_entry);
}

struct range_figures {
    double listing_seconds;  // the slowest of the listings
    std::uint64_t listed;
    std::uint64_t gets;
    double get_ms[3];  // median, 99th percentile, slowest
};

// Three whole-ring listings in a row while one thread sends gets of random
// entries, timing each get.
template <typename P>
range_figures range_under_load(const workload& w) {
    const std::size_t n = w.ids.size();
    testing::kernel_harness<P> node({2 * n, 8ull << 30, 0});
    const auto request = [&](const id& key, network::node_message m) {
        chord::chord_carrier_request carrier(node_info{}, key, 0, std::move(m), 1, now, 0);
        return node.kernel().execute(carrier, nullptr);
    };
    run_parallel(8, n, [&](std::size_t i) {
        request(w.ids[i], network::node_request_put{testing::alias_bytes(w.aliases[i]), slice(w.content), 0});
    });
    std::atomic<bool> listing{true};
    std::atomic<std::uint64_t> sent{0};
    std::vector<double> latencies;
    std::thread getter([&] {
        for (std::size_t i = 0; listing; ++i) {
            const auto start = clock_type::now();
            request(w.ids[scattered(i, n)], network::node_request_get{});
            latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            ++sent;
        }
    });
    while (sent == 0) std::this_thread::yield();
    range_figures f{};
    for (int round = 0; round < 3; ++round) {
        const auto start = clock_type::now();
        const kernel::gate_reply r = request(id{}, network::node_request_get_range{chord::interval{id{}, id{}}});
        f.listing_seconds =
            std::max(f.listing_seconds, std::chrono::duration<double>(clock_type::now() - start).count());
        if (const auto* c = std::get_if<network::node_reply_content>(&r.reply)) f.listed = c->content.size() / 32;
    }
    listing = false;
    getter.join();
    std::sort(latencies.begin(), latencies.end());
    f.gets = latencies.size();
    f.get_ms[0] = latencies[latencies.size() / 2];
    f.get_ms[1] = latencies[latencies.size() * 99 / 100];
    f.get_ms[2] = latencies.back();
    return f;
}

void print_range(const char* flavour, const range_figures& f) {
    std::printf("%-10s whole-ring listing of %llu entries: %.2f s; %llu gets meanwhile: median %.3f ms, "
                "99%% %.3f ms, slowest %.3f ms\n",
                flavour, static_cast<unsigned long long>(f.listed), f.listing_seconds,
                static_cast<unsigned long long>(f.gets), f.get_ms[0], f.get_ms[1], f.get_ms[2]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::string only = argc > 2 ? argv[2] : "";
    if (n == 0 || (!only.empty() && only != "transient" && only != "persistent" && only != "range")) {
        std::fprintf(stderr, "usage: kernel_bench [entries [transient|persistent|range]]\n");
        return 2;
    }
    using side = std::function<figures()>;
    using range_side = std::function<range_figures()>;
    if (only == "range") {
        print_range("transient", in_own_process(range_side([n] { return range_under_load<persistence::none>(workload(n)); })));
        print_range("persistent",
                    in_own_process(range_side([n] { return range_under_load<persistence::key_value>(workload(n)); })));
        return 0;
    }
    const figures base = in_own_process(side([n] { return baseline(workload(n)); }));
    if (only != "persistent") {
        print("transient", in_own_process(side([n] { return measure<persistence::none>(workload(n)); })), base);
    }
    if (only != "transient") {
        print("persistent", in_own_process(side([n] { return measure<persistence::key_value>(workload(n)); })), base);
    }
    return 0;
}
