// Keccak-256 throughput in bytes per second, for an identifier-sized input
// (64 bytes) and a larger content-sized one (8 KiB). Where OpenSSL is at hand
// its SHA3-256 (the same permutation at the same rate) runs on the same sizes,
// and the ratio of the two figures closes the output.
#include "keccak/hash.hpp"

#include <benchmark/benchmark.h>

#ifdef KEL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Measures how fast Keccak-256 hashes inputs of two sizes and, when KEL_HAVE_OPENSSL is defined,
// compares it with OpenSSL. Google Benchmark runs the registered functions, and the reporter keeps
// their throughput by run name while printing as usual. After the runs, main rebuilds those names
// from the same sizes to find the pairs, so renaming a benchmark function means changing the
// lookup too.
constexpr std::int64_t sizes[] = {64, 8 * 1024};

void keccak_256(benchmark::State& state) {
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0xa5);
    std::uint8_t digest[32];
    for (auto _ : state) {
        // A fresh sponge per iteration puts setup and padding into the measured time, which weighs
        // most on the 64-byte input.
        kel::keccak::sponge s;
        kel::keccak::init(s, 256);
        // The length is given in bits: 64 bytes are passed as 512.
        kel::keccak::update(s, input.data(), input.size() * 8);
        kel::keccak::final(s, digest);
        // Keeps the compiler from dropping a digest that nothing reads.
        benchmark::DoNotOptimize(digest);
    }
    // Makes the library add the bytes_per_second counter that figures_reporter looks for.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Each Arg becomes part of the run's name, as in keccak_256/64 and keccak_256/8192.
BENCHMARK(keccak_256)->Arg(sizes[0])->Arg(sizes[1]);

#ifdef KEL_HAVE_OPENSSL
void openssl_sha3_256(benchmark::State& state) {
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0xa5);
    std::uint8_t digest[32];
    unsigned int digest_size = 0;
    for (auto _ : state) {
        if (!EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha3_256(), nullptr)) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(openssl_sha3_256)->Arg(sizes[0])->Arg(sizes[1]);
#endif

// The console report, keeping each run's bytes per second by name.
class figures_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            // A later run of the same name replaces the earlier figure.
            if (found != run.counters.end()) figures[run.benchmark_name()] = found->second.value;
        }
        // The base class still prints the table.
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> figures;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    figures_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef KEL_HAVE_OPENSSL
    for (std::int64_t size : sizes) {
        const std::string suffix = "/" + std::to_string(size);
        const auto ours = reporter.figures.find("keccak_256" + suffix);
        const auto theirs = reporter.figures.find("openssl_sha3_256" + suffix);
        // A size left out by a benchmark filter has no figure and is passed over; the last test
        // keeps the ratio from dividing by zero.
        if (ours == reporter.figures.end() || theirs == reporter.figures.end() || theirs->second <= 0) continue;
        // A ratio above 1 means keccak_256 was faster: 300 against 400 MiB/s prints 0.75.
        std::printf("%6lld bytes: keccak_256 %.1f MiB/s, OpenSSL SHA3-256 %.1f MiB/s, ratio %.2f\n",
                    static_cast<long long>(size), ours->second / (1 << 20), theirs->second / (1 << 20),
                    ours->second / theirs->second);
    }
#else
    std::printf("OpenSSL was not found when this benchmark was built: no baseline (scripts/install-bench-deps)\n");
#endif
    benchmark::Shutdown();
    return 0;
}
