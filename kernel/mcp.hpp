// kel::kernel::mcp<P>, the kernel master control program of a node: the
// persistence P, the alias index, the entry cache and the statement runner,
// and the one call through which the node's request path runs a key-value
// request.
//
//   mcp<persistence::key_value> kernel(configuration);   // or persistence::none
//   kernel.run();                                        // opens and indexes the store
//   gate_reply r = kernel.execute(carrier, session);     // any thread
//   // send r.reply in the carrier reply; keep r.held until it is written
//
// The request path checks the carrier's flags and range
// (chord/node_ref.hpp) before it calls execute.
//
// Start: the cache (which opens and indexes the store), the migrator, the
// replicator, then on a persistent node the history task; the first failure
// stops what started. Stop: the alias index is emptied, then the history
// task, the replicator, the migrator and the cache stop, in this order.
#pragma once

#include "config/configuration.hpp"
#include "core/on_schedule.hpp"
#include "core/service.hpp"
#include "kernel/cache.hpp"
#include "kernel/gate.hpp"
#include "kernel/history_task.hpp"
#include "kernel/migrator.hpp"
#include "kernel/prefix_tree.hpp"
#include "kernel/replicator.hpp"
#include "kernel/statement_runner.hpp"
#include "kernel/statistics.hpp"

namespace kel::kernel {

template <typename P>
class mcp : public service<mcp<P>> {
public:
    // `status` builds the answer of the status statement; by default the
    // statement statistics and the cache's figures alone. `history_interval`
    // is the period of the history task; only tests shorten it. Throws
    // std::runtime_error("invalid eviction parameters") when a limit is 0.
    // REQUIRES: `configuration` outlives the kernel.
    explicit mcp(const config::configuration& configuration, range_handlers ranges = {}, status_source status = {},
                 std::chrono::seconds history_interval = history_task::interval)
        : service<mcp<P>>("kernel master control program"),
          persistence_(configuration.global.depot),
          cache_(configuration, persistence_, aliases_),
          ranges_(std::move(ranges)),
          status_(status ? std::move(status) : [this] { return own_status(); }),
          runner_(cache_, aliases_, statistics_, ranges_, status_),
          migrator_("migrator", {}),
          replicator_("replicator", {}),
          history_("history", history_interval, configuration.local, status_) {}
    ~mcp() { this->stop(); }

    // Gate in, the statement runner, gate out. Never throws but std::bad_alloc
    // while the request's bytes are copied.
    gate_reply execute(const chord::chord_carrier_request& carrier, const void* context) {
        return gate_out(runner_.run_statement(gate_in(carrier, context)));
    }

    // For the kernel's own components (migrator, replicator) and tests.
    message_variant run_statement(message_variant message) { return runner_.run_statement(std::move(message)); }

    cache<P>& entries() noexcept { return cache_; }
    prefix_tree& aliases() noexcept { return aliases_; }
    const statement_statistics& statistics() const noexcept { return statistics_; }

    // The kernel's part of the status snapshot: entries and statement counters.
    node_status own_status() const {
        node_status result;
        const statistics_snapshot counted = statistics_.snapshot();
        result.operations = counted.operations;
        result.overall = counted.overall;
        const cache_statistics figures = cache_.statistics();
        result.entries.resident = {figures.resident_count, figures.resident_size};
        result.entries.persisted = {figures.entries, figures.persisted_bytes};
        return result;
    }

private:
    friend class service<mcp<P>>;

    error_code on_start() {
        if (error_code error = cache_.run()) return error;
        if (error_code error = migrator_.run()) return error;
        if (error_code error = replicator_.run()) return error;
        if constexpr (P::persistent) {
            return history_.run();
        } else {
            return {};
        }
    }
    void on_stop() {
        aliases_.clear();
        history_.stop();
        replicator_.stop();
        migrator_.stop();
        cache_.stop();
    }

    P persistence_;
    prefix_tree aliases_;
    cache<P> cache_;
    statement_statistics statistics_;
    range_handlers ranges_;
    status_source status_;  // the status statement's answer and the history's snapshot
    statement_runner<P> runner_;
    migrator migrator_;
    replicator replicator_;
    on_schedule<history_task> history_;
};

}  // namespace kel::kernel
