// kel::kernel::statement_statistics, the per-statement counters of a node:
// for each counted kind (find, find_remove, put, update, find_update,
// compare_and_swap, remove, remove_if, remove_all) and for the node as a
// whole ("overall"), how many outcomes, successes, failures, page-ins,
// evictions and bytes in and out.
//
// Each thread that runs statements counts into its own slot of counters
// without a lock; a snapshot sums every slot (additions wrap modulo 2^64).
#pragma once

#include "kernel/statements.hpp"
#include "kernel/thread_slots.hpp"
#include "network/protocol/node_status.hpp"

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
        void add(std::size_t record, counter c, std::uint64_t n) noexcept {
            values[record][c].fetch_add(n, std::memory_order_relaxed);
        }
    };

    void count_outcome(const statement_variant& statement, bool failed, std::uint64_t pageins_added,
                       std::uint64_t out);
    // Counts a result's page-in in the overall record; returns it (0 or 1).
    std::uint64_t count_pagein(bool loaded);

    slots& mine() noexcept { return slots_[statistics::thread_slot()].value; }

    std::array<statistics::padded<slots>, statistics::thread_slot_count> slots_;
};

}  // namespace kel::kernel
