// kel::kernel::statement_statistics, the per-statement counters of a node:
// for each counted kind (find, find_remove, put, update, find_update,
// compare_and_swap, remove, remove_if, remove_all) and for the node as a
// whole ("overall"), how many outcomes, successes, failures, page-ins,
// evictions and bytes in and out.
//
// Each thread that runs statements counts into slots of its own without a
// lock; a snapshot sums every thread's slots (additions wrap modulo 2^64).
#pragma once

#include "kernel/statements.hpp"
#include "network/node_status.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace kel::kernel {

struct statistics_snapshot {
    statistics_map operations;
    statement overall;
};

class statement_statistics {
public:
    // The statistics step's result arms: count one outcome of the statement
    // it holds. A content result without a content is logged, not counted.
    void count(const statement_done& result);
    void count(const statement_content& result);
    void count(const statement_failed& result);

    // Adds evicted entries to the calling thread's overall record.
    void add_evictions(std::uint64_t count);

    statistics_snapshot snapshot() const;

private:
    static constexpr std::size_t kinds = 9;
    static constexpr std::size_t overall_slot = kinds;
    enum counter : std::size_t { count_, successes, failures, pageins, evictions, in_bytes, out_bytes, counters };

    struct slots {
        std::array<std::array<std::atomic<std::uint64_t>, counters>, kinds + 1> values{};
        // Only the owning thread writes, so load and store cannot lose an add.
        void add(std::size_t record, counter c, std::uint64_t n) noexcept {
            auto& v = values[record][c];
            v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    };

    void count_outcome(const statement_variant& statement, bool failed, std::uint64_t pageins_added,
                       std::uint64_t out);

    mutable tbb::enumerable_thread_specific<slots> slots_;
};

}  // namespace kel::kernel
