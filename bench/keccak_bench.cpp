// Keccak-256 throughput in bytes per second, for an identifier-sized input
// (64 bytes) and a larger content-sized one (8 KiB).
#include "keccak/hash.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void keccak_256(benchmark::State& state) {
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0xa5);
    std::uint8_t digest[32];
    for (auto _ : state) {
        kel::keccak::sponge s;
        kel::keccak::init(s, 256);
        kel::keccak::update(s, input.data(), input.size() * 8);
        kel::keccak::final(s, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(keccak_256)->Arg(64)->Arg(8 * 1024);

}  // namespace

BENCHMARK_MAIN();
