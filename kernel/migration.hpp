// The migrator's work: handing the local entries of a range over to the
// peer that now owns it.
//
// For one request: list the local unexpired keys of the range with their
// metadata; when there are any, list the peer's keys of the range and ask
// it for their metadata; move, in ascending order, every local key that the
// peer lacks or holds older (keys_to_migrate). Each move is preceded by a
// ping of the peer; a failed ping ends the request. A moved entry is removed
// here only when it is still the version that was moved: a write that lands
// between the move and the removal is kept.
#pragma once

#include "core/endpoint.hpp"
#include "core/sys/clock.hpp"
#include "kernel/cache.hpp"
#include "kernel/migrator.hpp"
#include "kernel/range_peer.hpp"
#include "kernel/range_selection.hpp"

#include <deque>

namespace kel::kernel {

// The request entry: success without queuing for an empty range, EBUSY when
// the queue is full.
error_code submit_migration(migrator& worker, const node_info& requester, const chord::interval& range);

struct migration_context {
    std::deque<id> ids;  // still to move, ascending
    node_info target;
    std::uint64_t migrated = 0;
};

// Runs on the migrator's thread. REQUIRES: the caller holds no cache lock.
template <typename P>
class migration {
public:
    migration(cache<P>& entries, range_peer& peer) : entries_(entries), peer_(peer) {}

    void operator()(const detail::migration_request& request) {
        migration_context context;
        context.target = request.requester;
        const std::string target = network::endpoint_to_string(request.requester.endpoint);
        if (const error_code error = collect_keys(request.range, context)) {
            log::log(log::log_level::error, boost::format("migration to %s aborted: %s") % target % error.message());
            return;
        }
        if (context.ids.empty()) return;

        const std::uint64_t count = context.ids.size();
        log::log(log::log_level::debug, boost::format("migrating %u keys to %s") % count % target);
        const std::uint64_t now = sys::high_resolution_now();
        while (!context.ids.empty()) {
            if (peer_.ping(context.target)) {
                log::log(log::log_level::error,
                         boost::format("aborting migration because the remote %s is in error or invalid") % target);
                break;
            }
            migrate_one(now, context);
        }
        log::log(log::log_level::info, boost::format("migrated %u/%u keys to %s") % context.migrated % count % target);
    }

    // The keys of `range` to move to the context's target, into its ids.
    error_code collect_keys(const chord::interval& range, migration_context& context) {
        const std::uint64_t now = sys::high_resolution_now();
        std::vector<id> keys;
        if (const error_code error = entries_.find_range(range, now, keys)) return error;
        const metadata_map local = get_local_metadata(entries_, keys, now);
        if (local.empty()) return {};
        std::vector<id> listed;
        if (const error_code error = peer_.list_range(context.target, range, listed)) {
            log::log(log::log_level::error, boost::format("cannot query %s for the range ]%x]: %s") %
                                                network::endpoint_to_string(context.target.endpoint) % range %
                                                error.message());
            return error;
        }
        context.ids = keys_to_migrate(peer_.describe(context.target, listed, now), local);
        return {};
    }

    // Moves the context's first key; counts it once the peer took it.
    void migrate_one(std::uint64_t now, migration_context& context) {
        const id key = context.ids.front();
        context.ids.pop_front();
        const std::string target = network::endpoint_to_string(context.target.endpoint);
        network::entry_record entry;
        bool loaded = false;
        if (const error_code error = entries_.find(key, now, entry, loaded)) {
            log::log(log::log_level::warning,
                     boost::format("could not migrate %x to %s, cannot find entry: %s") % key % target % error.message());
            return;
        }
        if (const error_code error = peer_.move(context.target, key, entry)) {
            log::log(log::log_level::warning,
                     boost::format("could not migrate %x to %s, cannot move entry: %s") % key % target % error.message());
            return;
        }
        ++context.migrated;
        if (const error_code error = entries_.remove_unchanged(key, entry.metadata)) {
            log::log(log::log_level::warning,
                     boost::format("could not remove entry %x after it has been migrated: %s") % key % error.message());
        }
    }

private:
    cache<P>& entries_;
    range_peer& peer_;
};

}  // namespace kel::kernel
