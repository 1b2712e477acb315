// Writes and reads entries through the LevelDB persistence policy and, in the
// same run, the same batches with LevelDB directly, opened with the same
// options; prints microseconds per entry for both, their ratio, and the size
// of each store on disk.
//
// Then put and update statements through a persistent kernel (sync off) at
// 1, 4 and 8 threads, against LevelDB's own Put of the same keys (the 32-byte
// identifiers) and values at the same thread counts: each side on a fresh
// store in a temporary folder of its own.
//
//   storage_bench [entries [synchronous entries [kernel entries]]]
//   (defaults 1000000, 5000, 1000000)

#include "bench/run_parallel.hpp"
#include "config/configuration.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "network/protocol/entry_layout.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/testing/kernel_harness.hpp"
#include "network/protocol/records.hpp"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <boost/filesystem.hpp>

#include <boost/format.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kel;
using clock_type = std::chrono::steady_clock;

// Used by both parts of the program: the chunked runs in run() and the threaded statements in
// run_threaded().
constexpr std::size_t content_size = 100;
constexpr std::size_t chunk_size = 10000;  // entries prepared outside the timed loops

// One entry in the two forms the timed loops need. The policy is handed the record, while the
// baseline gets metadata that is already marshalled, so its timed loop does no encoding.
struct prepared_entry {
    id key;
    network::entry_record record;
    std::string encoded_metadata;  // what the baseline writes
};

// Builds entries first to first + count - 1 from their numbers alone. The read pass can therefore
// regenerate the same keys that the write pass stored, without keeping all entries in memory.
std::vector<prepared_entry> prepare(std::size_t first, std::size_t count) {
    std::vector<prepared_entry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string alias = "bench-" + std::to_string(first + i);
        auto& e = entries[i];
        // The length includes the terminating zero, so the identifier is computed over "bench-0"
        // plus one zero byte, 8 bytes for entry 0.
        e.key = id::from_bytes(alias.c_str(), alias.size() + 1);
        // One letter repeated over the whole content, chosen by the entry's number: entry 0 is all
        // 'a', entry 27 is all 'b' (27 % 26 = 1).
        e.record.content = testing::buffer_of(std::string(content_size, static_cast<char>('a' + (first + i) % 26)));
        e.record.metadata = network::make_entry_metadata(testing::alias_buffer(alias), e.record.content, 1 + first + i, 0);
        buffer<scalable_allocator> bytes;
        serialization::marshal_entry_metadata(e.record.metadata, bytes);
        e.encoded_metadata.assign(bytes.begin(), bytes.end());
    }
    return entries;
}

// The slice only points into the key. A temporary key works inside a single Put or Get call
// because it lives until the end of that full expression; a slice kept longer needs a key that
// outlives it.
template <std::size_t N>
leveldb::Slice slice_of(const std::array<std::uint8_t, N>& key) {
    return {reinterpret_cast<const char*>(key.data()), N};
}

// LevelDB opened as the policy opens it.
class baseline {
public:
    // The filter (10 bits per key) and the block cache (100 MiB) are created first because the
    // options take raw pointers to them, which LevelDB uses for as long as the database is open.
    baseline(const std::string& root, bool sync) : filter_(leveldb::NewBloomFilterPolicy(10)),
                                                   cache_(leveldb::NewLRUCache(100 * 1024 * 1024)) {
        leveldb::Options options;
        options.create_if_missing = true;
        options.compression = leveldb::kNoCompression;
        options.filter_policy = filter_.get();
        options.block_cache = cache_.get();
        leveldb::DB* db = nullptr;
        if (!leveldb::DB::Open(options, root, &db).ok()) {
            std::fprintf(stderr, "cannot open %s\n", root.c_str());
            std::exit(1);
        }
        // Open hands the database to the caller, so it is owned from here on.
        db_.reset(db);
        // Applies to every later write() and put(); with sync on, each of those calls waits for
        // its own flush.
        write_options_.sync = sync;
    }

    // Content and metadata go into one batch, so they are stored atomically and a synchronous
    // write flushes once per entry, not twice. The batch copies its keys and values, which is why
    // the temporary keys may vanish after each Put.
    bool write(const prepared_entry& e) {
        leveldb::WriteBatch batch;
        const auto& content = *e.record.content;
        batch.Put(slice_of(persistence::make_content_key(e.key)),
                  leveldb::Slice(reinterpret_cast<const char*>(content.data()), content.size()));
        batch.Put(slice_of(persistence::make_metadata_key(e.key)), e.encoded_metadata);
        return db_->Write(write_options_, &batch).ok();
    }

    // A single record without metadata, for the threaded comparison. LevelDB accepts concurrent
    // calls on one open database, so the threads share this object without a lock here.
    bool put(const leveldb::Slice& key, const std::string& value) {
        return db_->Put(write_options_, key, value).ok();
    }

    // True only when both records are found; a missing content record skips the metadata lookup.
    bool read(const prepared_entry& e) {
        std::string content, metadata;
        return db_->Get(leveldb::ReadOptions(), slice_of(persistence::make_content_key(e.key)), &content).ok() &&
               db_->Get(leveldb::ReadOptions(), slice_of(persistence::make_metadata_key(e.key)), &metadata).ok();
    }

private:
    // The order matters: members are destroyed in reverse, so db_ closes before the cache and the
    // filter it points to are freed.
    std::unique_ptr<const leveldb::FilterPolicy> filter_;
    std::unique_ptr<leveldb::Cache> cache_;
    std::unique_ptr<leveldb::DB> db_;
    leveldb::WriteOptions write_options_;
};

struct timings {
    double policy_write = 0, baseline_write = 0, policy_read = 0, baseline_read = 0;  // seconds
};

template <typename F>
double timed(F&& run) {
    const auto start = clock_type::now();
    run();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Ends the whole process at the first failure, so no figures are printed from a run in which a
// checked operation failed. It is called inside the timed loops, on both sides alike.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "storage_bench: %s failed\n", what);
        std::exit(1);
    }
}

std::uint64_t size_on_disk(const boost::filesystem::path& root) {
    std::uint64_t total = 0;
    for (const auto& file : boost::filesystem::recursive_directory_iterator(root)) {
        if (boost::filesystem::is_regular_file(file)) total += boost::filesystem::file_size(file);
    }
    return total;
}

void run(std::size_t count, bool sync) {
    testing::scoped_test_directory directory;
    config::depot depot;
    depot.root = directory.path() / "policy";
    depot.sync = sync;
    // Both stores are declared after `directory`, so they are closed before its destructor runs.
    persistence::key_value policy(depot);
    check(!policy.run(), "opening the store");
    baseline direct((directory.path() / "baseline").string(), sync);

    // Small chunks, and the two sides take turns going first, so that both
    // meet the same background compactions and the same disk.
    const std::size_t chunk = std::max<std::size_t>(1, std::min(chunk_size, count / 20));
    timings t;
    // Lives outside `measure`, so the alternation carries on from the write pass into the read
    // pass. 5,000 entries make 20 chunks, an even number, so the policy goes first again when
    // reading starts.
    bool policy_first = true;
    const auto measure = [&](double& policy_seconds, double& leveldb_seconds, auto&& policy_step,
                             auto&& leveldb_step) {
        // Chunks hold a twentieth of the entries, but at least 1 and at most 10,000: 1,000,000
        // entries give 100 chunks of 10,000, 5,000 give 20 chunks of 250, and 7 give 7 chunks of
        // 1.
        for (std::size_t first = 0; first < count; first += chunk) {
            // Prepared before either clock starts and shared by both sides. The last chunk shrinks
            // to whatever remains.
            const auto entries = prepare(first, std::min(chunk, count - first));
            const auto policy_side = [&] {
                policy_seconds += timed([&] {
                    for (const auto& e : entries) policy_step(e);
                });
            };
            const auto leveldb_side = [&] {
                leveldb_seconds += timed([&] {
                    for (const auto& e : entries) leveldb_step(e);
                });
            };
            if (policy_first) {
                policy_side();
                leveldb_side();
            } else {
                leveldb_side();
                policy_side();
            }
            policy_first = !policy_first;
        }
    };
    // The write pass has to come first, since the read pass looks up these same entries. The
    // policy's calls return something that tests true on failure, hence the negation.
    measure(
        t.policy_write, t.baseline_write,
        [&](const prepared_entry& e) { check(!policy.store(e.key, e.record, nullptr), "store"); },
        [&](const prepared_entry& e) { check(direct.write(e), "baseline write"); });
    measure(
        t.policy_read, t.baseline_read,
        [&](const prepared_entry& e) {
            shared_buffer content;
            network::entry_metadata metadata;
            check(!policy.read_content(e.key, content) && !policy.read_metadata(e.key, metadata), "read");
        },
        [&](const prepared_entry& e) { check(direct.read(e), "baseline read"); });
    std::printf("%s, %zu entries of %zu bytes: store size on disk %.1f MiB (baseline %.1f MiB)\n",
                sync ? "sync on" : "sync off", count, content_size,
                static_cast<double>(size_on_disk(depot.root)) / (1024 * 1024),
                static_cast<double>(size_on_disk(directory.path() / "baseline")) / (1024 * 1024));
    // Converts total seconds to microseconds per entry: 5 s over 1,000,000 entries is 5 us. A
    // ratio above 1 means the policy is slower than plain LevelDB.
    const auto report = [count](const char* what, double policy_seconds, double leveldb_seconds) {
        const double per_policy = policy_seconds * 1e6 / static_cast<double>(count);
        const double per_direct = leveldb_seconds * 1e6 / static_cast<double>(count);
        std::printf("  %-6s policy %8.3f us/entry  leveldb %8.3f us/entry  ratio %.3f\n", what, per_policy,
                    per_direct, per_policy / per_direct);
    };
    report("write", t.policy_write, t.baseline_write);
    report("read", t.policy_read, t.baseline_read);
}

struct statement_figures {
    double put = 0, update = 0;  // per second
};

// Put, then update, of every entry through the kernel's gate.
statement_figures through_kernel(int threads, const std::vector<std::string>& aliases, const std::string& content,
                                 const std::string& other) {
    const std::size_t n = aliases.size();
    // The entry limit is twice the number of entries put.
    testing::kernel_harness<persistence::key_value> node({2 * n, 8ull << 30, 0});
    // Runs inside the timed loops, so the kernel's figures include computing the identifier and
    // building the message; through_leveldb computes its keys beforehand.
    const auto request = [&](std::size_t i, network::node_message m) {
        chord::chord_carrier_request carrier(node_info{}, testing::id_of(aliases[i]), 0, std::move(m), 1, 1, 0);
        const kernel::gate_reply r = node.kernel().execute(carrier, nullptr);
        // Any other kind of reply ends the program, so refused statements are not counted as
        // throughput.
        check(std::holds_alternative<network::node_reply_ok>(r.reply) ||
                  std::holds_alternative<network::node_reply_content>(r.reply),
              "kernel statement");
    };
    statement_figures f;
    f.put = bench::run_parallel(threads, n, [&](std::size_t i) {
        request(i, network::node_request_put{testing::alias_bytes(aliases[i]), slice(content), 0});
    });
    // run_parallel joins its threads before it returns, so every entry has been put before the
    // first update is sent.
    f.update = bench::run_parallel(threads, n, [&](std::size_t i) {
        request(i, network::node_request_update{testing::alias_bytes(aliases[i]), slice(other), 0});
    });
    return f;
}

// The same keys and values with LevelDB's Put, opened as the policy opens it.
statement_figures through_leveldb(int threads, const std::vector<std::string>& aliases, const std::string& content,
                                  const std::string& other) {
    const std::size_t n = aliases.size();
    std::vector<persistence::content_key> keys(n);
    // The slices passed to LevelDB point into this vector, which stays unchanged while the threads
    // run.
    for (std::size_t i = 0; i < n; ++i) keys[i] = persistence::make_content_key(testing::id_of(aliases[i]));
    testing::scoped_test_directory directory;
    baseline direct((directory.path() / "leveldb").string(), false);
    statement_figures f;
    f.put = bench::run_parallel(threads, n, [&](std::size_t i) { check(direct.put(slice_of(keys[i]), content), "Put"); });
    // LevelDB has no separate update: this is a second Put that overwrites each key with the other
    // content.
    f.update = bench::run_parallel(threads, n, [&](std::size_t i) { check(direct.put(slice_of(keys[i]), other), "Put"); });
    return f;
}

void run_threaded(std::size_t count) {
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < count; ++i) aliases.push_back((boost::format("bench/key/%08u") % i).str());
    const std::string content(content_size, 'c'), other(content_size, 'u');
    std::printf("sync off, %zu entries of %zu bytes, put then update of every entry; each side on a fresh store\n",
                count, content_size);
    // Each call opens its own store and closes it on return, so no thread count starts with data
    // from an earlier one and the two sides are never open together.
    for (const int threads : {1, 4, 8}) {
        const statement_figures leveldb = through_leveldb(threads, aliases, content, other);
        const statement_figures kernel = through_kernel(threads, aliases, content, other);
        // These are rates, so here a ratio above 1 means the kernel is faster, the opposite of the
        // ratio printed by run().
        std::printf("  %d threads: put kernel %10.0f/s  leveldb Put %10.0f/s  kernel/leveldb %.2f\n", threads,
                    kernel.put, leveldb.put, kernel.put / leveldb.put);
        std::printf("  %d threads: update kernel %7.0f/s  leveldb Put %10.0f/s  kernel/leveldb %.2f\n", threads,
                    kernel.update, leveldb.update, kernel.update / leveldb.update);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t synchronous = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
    const std::size_t statements = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    // strtoull yields 0 for text that is not a number, so that also ends here. The later code
    // relies on counts above zero, because it divides by them.
    if (entries == 0 || synchronous == 0 || statements == 0) {
        std::fprintf(stderr, "usage: storage_bench [entries [synchronous entries [kernel entries]]]\n");
        return 2;
    }
    run(entries, false);
    run(synchronous, true);
    run_threaded(statements);
    return 0;
}
