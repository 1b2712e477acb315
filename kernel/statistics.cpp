/*
 * Turns statement results into additions to the calling thread's counters and sums the slots of
 * all threads for a snapshot. Each count overload books the page-in in the overall record first,
 * then hands outcome and bytes to count_outcome, which finds the record of the statement's kind
 * through kind_of. The record numbers given there are positions in the table that snapshot builds,
 * so the two must change together.
 */
#include "kernel/statistics.hpp"

#include "core/log/log.hpp"

#include <optional>

namespace kel::kernel {
namespace {

std::uint64_t length(const shared_buffer& b) noexcept { return b ? b->size() : 0; }

// The record of a counted kind and the bytes its statement brought in.
struct counted_kind {
    std::size_t record;
    std::uint64_t in;
};

// Types are compared exactly, so an update isn't taken for the put it derives from. A kind without
// a record, such as find_next, gives nullopt and is left to the overall counts. A compare_and_swap
// from "zzz" to "xy" gives record 5 with 2 + 3 = 5 bytes in.
std::optional<counted_kind> kind_of(const statement_variant& statement) {
    return std::visit(
        [](const auto& s) -> std::optional<counted_kind> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, find>) return counted_kind{0, 0};
            if constexpr (std::is_same_v<T, find_remove>) return counted_kind{1, 0};
            if constexpr (std::is_same_v<T, put>) return counted_kind{2, length(s.content)};
            if constexpr (std::is_same_v<T, update>) return counted_kind{3, length(s.content)};
            if constexpr (std::is_same_v<T, find_update>) return counted_kind{4, length(s.content)};
            if constexpr (std::is_same_v<T, compare_and_swap>) {
                return counted_kind{5, length(s.new_content) + length(s.comparand)};
            }
            if constexpr (std::is_same_v<T, remove>) return counted_kind{6, 0};
            if constexpr (std::is_same_v<T, remove_if>) return counted_kind{7, length(s.comparand)};
            if constexpr (std::is_same_v<T, remove_all>) return counted_kind{8, 0};
            return std::nullopt;
        },
        statement);
}

// The indexes follow the order of the `counter` enum. Values are added, not assigned, because
// snapshot calls this once per slot for the same record.
void add_record(statement& to, const std::array<std::atomic<std::uint64_t>, 7>& from) {
    to.count += from[0].load(std::memory_order_relaxed);
    to.successes += from[1].load(std::memory_order_relaxed);
    to.failures += from[2].load(std::memory_order_relaxed);
    to.pageins += from[3].load(std::memory_order_relaxed);
    to.evictions += from[4].load(std::memory_order_relaxed);
    to.in_bytes += from[5].load(std::memory_order_relaxed);
    to.out_bytes += from[6].load(std::memory_order_relaxed);
}

}  // namespace

void statement_statistics::count_outcome(const statement_variant& statement, bool failed,
                                         std::uint64_t pageins_added, std::uint64_t out) {
    slots& own = mine();
    if (const auto kind = kind_of(statement)) {
        // Bytes enter the overall record whatever the outcome, while the kind's record takes them
        // only on success: a refused put of 3 bytes adds 3 overall and 0 to put.
        own.add(overall_slot, in_bytes, kind->in);
        own.add(overall_slot, out_bytes, out);
        own.add(kind->record, count_, 1);
        // Only the kind's record is raised here; count_pagein has already added the page-in to the
        // overall one, and a second addition would count it twice.
        own.add(kind->record, pageins, pageins_added);
        if (failed) {
            own.add(kind->record, failures, 1);
        } else {
            own.add(kind->record, successes, 1);
            own.add(kind->record, in_bytes, kind->in);
            own.add(kind->record, out_bytes, out);
        }
    }
    // Outside the branch above, so that kinds without a record still count as outcomes of the
    // node.
    own.add(overall_slot, failed ? failures : successes, 1);
    own.add(overall_slot, count_, 1);
}

void statement_statistics::count(const statement_done& result) {
    count_outcome(result.statement, false, count_pagein(result.loaded), 0);
}

void statement_statistics::count(const statement_content& result) {
    // Leaves before count_pagein, so the page-in of such a result isn't counted either.
    if (result.content == nullptr) {
        log::log(log::log_level::error, boost::format("unexpected empty content in the kernel statistics module"));
        return;
    }
    count_outcome(result.statement, false, count_pagein(result.loaded), result.content->size());
}

void statement_statistics::count(const statement_failed& result) {
    count_outcome(result.statement, true, count_pagein(result.loaded), 0);
}

std::uint64_t statement_statistics::count_pagein(bool loaded) {
    const std::uint64_t added = loaded ? 1 : 0;
    mine().add(overall_slot, pageins, added);
    return added;
}

// No kind is involved, so the evictions of the single kinds stay at 0.
void statement_statistics::add_evictions(std::uint64_t count) { mine().add(overall_slot, evictions, count); }

// Reads with relaxed loads while other threads may be counting, so the result isn't one instant: a
// count can briefly differ from successes plus failures.
statistics_snapshot statement_statistics::snapshot() const {
    statistics_snapshot result;
    // Entry k is the record that kind_of numbers k; a swapped pair would report one kind's counts
    // under the other's name.
    statement* records[kinds] = {&result.operations.find,        &result.operations.find_remove,
                                 &result.operations.put,         &result.operations.update,
                                 &result.operations.find_update, &result.operations.compare_and_swap,
                                 &result.operations.remove,      &result.operations.remove_if,
                                 &result.operations.remove_all};
    for (const auto& slot : slots_) {
        for (std::size_t k = 0; k < kinds; ++k) add_record(*records[k], slot.value.values[k]);
        add_record(result.overall, slot.value.values[overall_slot]);
    }
    return result;
}

}  // namespace kel::kernel
