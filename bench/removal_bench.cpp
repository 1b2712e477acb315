// The memory a removal costs: put-then-remove cycles of distinct keys
// through the kernel gate, in process, so that each cycle leaves a removal
// record and nothing else. Prints the resident memory (VmRSS) the cycles
// added, per removal, on the transient and the persistent flavour: once with
// an entry limit above the number of removals (every record kept), once with
// the limit at a tenth of it (the records bounded by it). Each measure runs
// in a process of its own.
//
// With `throughput`: 8 client threads run put-then-remove cycles of distinct
// keys through the kernel gate under the default limits, each flavour in a
// process of its own, and the cycles per second are printed (the records
// reach their bound after the first 100,000 removals).
//
// Usage: removal_bench [removals] | removal_bench throughput [cycles]
#include "bench/own_process.hpp"
#include "kernel/testing/kernel_harness.hpp"

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kel;

// Statement times in the future: the restart that compacts the store keeps
// the records, which a real clock past their expiry would delete.
constexpr std::uint64_t now = 4'000'000'000'000'000;

struct removal_figures {
    double bytes_per_removal;
    std::uint64_t records;
    double disk_bytes_per_removal;  // of the store once compacted; 0 on a transient node
};

// The bytes of the files under `directory`.
std::uint64_t bytes_under(const boost::filesystem::path& directory) {
    std::uint64_t total = 0;
    for (const auto& file : boost::filesystem::recursive_directory_iterator(directory)) {
        if (boost::filesystem::is_regular_file(file.status())) total += boost::filesystem::file_size(file.path());
    }
    return total;
}

template <typename P>
removal_figures cycle(std::size_t removals, std::uint64_t entry_limit) {
    testing::kernel_harness<P> node({entry_limit, 8ull << 30, 0});
    const std::string content(100, 'c');
    const auto request = [&](const std::string& alias, network::node_message m) {
        chord::chord_carrier_request carrier(node_info{}, testing::id_of(alias), 0, std::move(m), 1, now, 0);
        node.kernel().execute(carrier, nullptr);
    };
    const std::uint64_t before = bench::resident_bytes();
    for (std::size_t i = 0; i < removals; ++i) {
        const std::string alias = (boost::format("bench/removed/%08u") % i).str();
        request(alias, network::node_request_put{testing::alias_bytes(alias), slice(content), 0});
        request(alias, network::node_request_remove{});
    }
    const std::uint64_t after = bench::resident_bytes();
    const std::uint64_t records = node.cache().statistics().removal_records;
    double disk = 0;
    if constexpr (P::persistent) {
        node.restart();  // the store compacts as it opens
        disk = static_cast<double>(bytes_under(node.store_path())) / static_cast<double>(removals);
    }
    return {static_cast<double>(after - before) / static_cast<double>(removals), records, disk};
}

template <typename P>
double cycles_per_second(std::size_t cycles, std::size_t clients) {
    testing::kernel_harness<P> node;
    const std::string content(100, 'c');
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (std::size_t i = c; i < cycles; i += clients) {
                const std::string alias = (boost::format("bench/cycled/%08u") % i).str();
                const std::uint64_t t = now + i;
                for (network::node_message m : {network::node_message{network::node_request_put{
                                                    testing::alias_bytes(alias), slice(content), 0}},
                                                network::node_message{network::node_request_remove{}}}) {
                    chord::chord_carrier_request carrier(node_info{}, testing::id_of(alias), 0, std::move(m), 1, t, 0);
                    node.kernel().execute(carrier, nullptr);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return static_cast<double>(cycles) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* flavour, std::uint64_t limit, const removal_figures& f) {
    std::printf("%-10s entry limit %9llu: %6.0f bytes of memory per removal, %llu removal records in memory",
                flavour, static_cast<unsigned long long>(limit), f.bytes_per_removal,
                static_cast<unsigned long long>(f.records));
    if (f.disk_bytes_per_removal > 0) std::printf(", %.0f bytes of store per removal", f.disk_bytes_per_removal);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "throughput") == 0) {
        const std::size_t cycles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400'000;
        using rate = std::function<double()>;
        std::printf("transient:  %.0f put/remove cycles per second, 8 clients\n",
                    bench::in_own_process(rate([=] { return cycles_per_second<persistence::none>(cycles, 8); })));
        std::printf("persistent: %.0f put/remove cycles per second, 8 clients\n",
                    bench::in_own_process(rate([=] { return cycles_per_second<persistence::key_value>(cycles, 8); })));
        return 0;
    }
    const std::size_t removals = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    if (removals < 10) {
        std::fprintf(stderr, "usage: removal_bench [removals, at least 10]\n");
        return 2;
    }
    using side = std::function<removal_figures()>;
    for (const std::uint64_t limit : {std::uint64_t{removals}, std::uint64_t{removals / 10}}) {
        print("transient", limit, bench::in_own_process(side([=] { return cycle<persistence::none>(removals, limit); })));
        print("persistent", limit,
              bench::in_own_process(side([=] { return cycle<persistence::key_value>(removals, limit); })));
    }
    std::printf("a removal record counts %llu bytes and its alias's length against the limits\n",
                static_cast<unsigned long long>(kernel::removal_record_overhead));
    return 0;
}
