// The memory a removal costs: put-then-remove cycles of distinct keys
// through the kernel gate, in process, so that each cycle leaves a removal
// record and nothing else. Prints the resident memory (VmRSS) the cycles
// added, per removal, on the transient and the persistent flavour: once with
// an entry limit above the number of removals (every record kept), once with
// the limit at a tenth of it (the records bounded by it). Each measure runs
// in a process of its own.
//
// Usage: removal_bench [removals]
#include "bench/own_process.hpp"
#include "kernel/testing/kernel_harness.hpp"

#include <boost/format.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace kel;

constexpr std::uint64_t now = 1'700'000'000'000'000;

struct removal_figures {
    double bytes_per_removal;
    std::uint64_t records;
};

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
    return {static_cast<double>(after - before) / static_cast<double>(removals),
            node.cache().statistics().removal_records};
}

void print(const char* flavour, std::uint64_t limit, const removal_figures& f) {
    std::printf("%-10s entry limit %9llu: %6.0f bytes of memory per removal, %llu removal records kept\n", flavour,
                static_cast<unsigned long long>(limit), f.bytes_per_removal,
                static_cast<unsigned long long>(f.records));
}

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("a removal record counts %llu bytes against the limits\n",
                static_cast<unsigned long long>(kernel::removal_record_footprint));
    return 0;
}
