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

#include "chord/arrival_source.hpp"
#include "config/configuration.hpp"
#include "core/on_schedule.hpp"
#include "core/service.hpp"
#include "kernel/cache.hpp"
#include "kernel/gate.hpp"
#include "kernel/history_task.hpp"
#include "kernel/migration.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "kernel/prefix_tree.hpp"
#include "kernel/range_pull.hpp"
#include "kernel/statement_runner.hpp"
#include "kernel/statistics.hpp"

#include <atomic>

namespace kel::kernel {

template <typename P>
class mcp : public service<mcp<P>> {
public:
    // `status` builds the answer of the status statement; by default the
    // statement statistics and the cache's figures alone. Range requests go
    // to the kernel's migrator and replicator unless `ranges` says otherwise.
    // `history_interval`
    // is the period of the history task; only tests shorten it. Throws
    // std::runtime_error("invalid eviction parameters") when a limit is 0.
    // REQUIRES: `configuration` outlives the kernel.
    explicit mcp(const config::configuration& configuration, range_handlers ranges = {}, status_source status = {},
                 std::chrono::seconds history_interval = history_task::interval);
    ~mcp();

    // Gate in, the statement runner, gate out. Never throws but std::bad_alloc
    // while the request's bytes are copied. With `deferred_write`, a put may
    // answer before its store write is done (cache::put): the answer holds
    // only once *deferred_write, when set, has its outcome.
    gate_reply execute(const chord::chord_carrier_request& carrier, const void* context,
                       std::shared_ptr<deferred_outcome>* deferred_write = nullptr);

    // The peers that the migrator and the replicator exchange ranges with;
    // without one, range requests are queued and dropped.
    // REQUIRES: called before start; `peer` outlives the kernel.
    void set_range_peer(range_peer& peer) noexcept { peer_ = &peer; }

    // Queues the hand-over of the local entries of `strays`, a range that
    // `self` no longer holds, to their owners (migration.hpp); success
    // without queuing while one waits already. Any thread.
    error_code hand_over(const node_info& self, const chord::interval& strays);
    // Told on the migrator's thread once a hand-over has run: whether the
    // ring settled the owner of every key, or a later one is needed.
    // REQUIRES: called before start.
    using hand_over_hook = std::function<void(bool settled)>;
    void set_hand_over_hook(hand_over_hook hook) { handed_over_ = std::move(hook); }

    // Queues the pull from `source` (arrival_source.hpp) of what this node
    // holds of `range` while it arrives (range_pull.hpp); `done` is told on
    // the replicator's thread how it ended. EBUSY when the queue is full or
    // the replicator is not running; a refused pull, or one the stopping
    // replicator drops, is never told (its `done` is destroyed). Any thread.
    error_code pull_arrival(const chord::arrival_source& source, const chord::interval& range,
                            std::function<void(chord::arrival_outcome)> done);

    // Stores `entry`, fetched from a peer, as the pull of an arriving range
    // stores a copy (range_pull.hpp): unless the store holds it at least as
    // new. Any thread; takes the cache lock.
    error_code keep_copy(const id& key, network::entry_record entry);

    // Told on the replicator's thread once a peer's replication request has
    // brought every copy of its range (or found them here already): the
    // ring node then answers replica reads of that range.
    // REQUIRES: called before start.
    void set_copies_arrived_hook(copies_arrived_hook hook) { copies_arrived_ = std::move(hook); }

    // Whether the store holds an unexpired entry of `key`, not the record
    // of its removal. Any thread; takes the cache lock as reader.
    bool holds_entry(const id& key);
    // Whether the store holds any entry or removal record. Any thread.
    bool holds_anything() const;

    // For the kernel's own components (migrator, replicator) and tests.
    message_variant run_statement(message_variant message);

    cache<P>& entries() noexcept { return cache_; }
    prefix_tree& aliases() noexcept { return aliases_; }
    const statement_statistics& statistics() const noexcept { return statistics_; }

    // The kernel's part of the status snapshot: entries and statement counters.
    node_status own_status() const;

private:
    friend class service<mcp<P>>;

    error_code on_start();
    void on_stop();

    P persistence_;
    prefix_tree aliases_;
    cache<P> cache_;
    statement_statistics statistics_;
    range_handlers ranges_;
    status_source status_;  // the status statement's answer and the history's snapshot
    statement_runner<P> runner_;
    range_peer* peer_ = nullptr;  // set before start
    range_pull_stamps stamps_;    // the replicator's thread only
    copies_arrived_hook copies_arrived_;
    hand_over_hook handed_over_;
    migration_stamps migration_stamps_;  // the migrator's thread only
    std::atomic<bool> hand_over_queued_{false};  // a hand-over waits in the migrator's queue
    migrator migrator_;
    replicator replicator_;
    on_schedule<history_task> history_;
    const std::uint32_t replication_factor_;
};

template <typename P>
mcp<P>::mcp(const config::configuration& configuration, range_handlers ranges, status_source status,
            std::chrono::seconds history_interval)
    : service<mcp<P>>("kernel master control program"),
      persistence_(configuration.global.depot),
      cache_(configuration, persistence_, aliases_),
      ranges_(std::move(ranges)),
      status_(status ? std::move(status) : [this] { return own_status(); }),
      runner_(cache_, aliases_, statistics_, ranges_, status_),
      migrator_("migrator",
                [this](const detail::migration_request& request) {
                    if (request.hand_over) hand_over_queued_.store(false, std::memory_order_release);
                    if (peer_ == nullptr) return;
                    migration<P> work(cache_, *peer_, replication_factor_, migration_stamps_);
                    if (!request.hand_over) {
                        work(request);
                        return;
                    }
                    const bool settled = work.hand_over(request.requester, request.range);
                    if (handed_over_) handed_over_(settled);
                }),
      replicator_("replicator",
                  [this](const detail::replication_request& request) {
                      if (peer_ != nullptr) range_pull<P>(cache_, *peer_, stamps_, copies_arrived_)(request);
                  }),
      history_("history", history_interval, configuration.local, status_),
      replication_factor_(configuration.global.depot.replication_factor) {
    if (!ranges_.migrate) {
        ranges_.migrate = [this](const node_info& requester, const chord::interval& range,
                                 std::uint64_t last_update) {
            return submit_migration(migrator_, requester, range, last_update);
        };
    }
    if (!ranges_.replicate) {
        ranges_.replicate = [this](const node_info& requester, const chord::interval& range,
                                   std::uint64_t last_update) {
            return submit_replication(replicator_, replication_factor_, requester, range, last_update);
        };
    }
}

template <typename P>
mcp<P>::~mcp() {
    this->stop();
}

template <typename P>
gate_reply mcp<P>::execute(const chord::chord_carrier_request& carrier, const void* context,
                           std::shared_ptr<deferred_outcome>* deferred_write) {
    return gate_out(runner_.run_statement(gate_in(carrier, context, deferred_write)));
}

template <typename P>
error_code mcp<P>::hand_over(const node_info& self, const chord::interval& strays) {
    if (hand_over_queued_.exchange(true, std::memory_order_acq_rel)) return {};
    const error_code error = submit_hand_over(migrator_, self, strays);
    if (error) hand_over_queued_.store(false, std::memory_order_release);
    return error;
}

template <typename P>
error_code mcp<P>::pull_arrival(const chord::arrival_source& source, const chord::interval& range,
                                std::function<void(chord::arrival_outcome)> done) {
    detail::replication_request request;
    request.range = range;
    request.done = std::move(done);
    request.source = source;
    return replicator_.submit(request);
}

template <typename P>
error_code mcp<P>::keep_copy(const id& key, network::entry_record entry) {
    const error_code error = cache_.put(key, 0, std::move(entry), range_pull<P>::store_flags);
    // A copy can be a removal record: memory keeps within their bounds, as
    // after a local removal.
    cache_.forget_removal_records(sys::high_resolution_now());
    return error;
}

template <typename P>
bool mcp<P>::holds_entry(const id& key) {
    network::entry_metadata metadata;
    return !cache_.find_metadata(key, sys::high_resolution_now(), metadata) && !network::is_removal(metadata);
}

template <typename P>
bool mcp<P>::holds_anything() const {
    const cache_statistics figures = cache_.statistics();
    return figures.entries != 0 || figures.removal_records != 0 || figures.persisted_bytes != 0;
}

template <typename P>
message_variant mcp<P>::run_statement(message_variant message) {
    return runner_.run_statement(std::move(message));
}

template <typename P>
node_status mcp<P>::own_status() const {
    node_status result;
    const statistics_snapshot counted = statistics_.snapshot();
    result.operations = counted.operations;
    result.overall = counted.overall;
    const cache_statistics figures = cache_.statistics();
    result.entries.resident = {figures.resident_count, figures.resident_size};
    result.entries.persisted = {figures.entries, figures.persisted_bytes};
    return result;
}

template <typename P>
error_code mcp<P>::on_start() {
    // A hand-over dropped by the last stop left its mark.
    hand_over_queued_.store(false, std::memory_order_release);
    if (error_code error = cache_.run()) return error;
    if (error_code error = migrator_.run()) return error;
    if (error_code error = replicator_.run()) return error;
    log::log(log::log_level::info, boost::format("replication factor is set to %u") % replication_factor_);
    if constexpr (P::persistent) {
        return history_.run();
    } else {
        return {};
    }
}

template <typename P>
void mcp<P>::on_stop() {
    aliases_.clear();
    history_.stop();
    replicator_.stop();
    migrator_.stop();
    cache_.stop();
}

// The two flavours, each with its cache, are compiled once (mcp_transient.cpp,
// mcp_persistent.cpp) rather than in every file that builds a kernel.
extern template class cache<persistence::none>;
extern template class mcp<persistence::none>;
extern template class cache<persistence::key_value>;
extern template class mcp<persistence::key_value>;

}  // namespace kel::kernel
