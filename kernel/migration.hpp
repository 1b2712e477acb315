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
//
// A hand-over (the node's own request for a range it no longer holds) asks
// the ring for the owner of each local key of the range, a lookup per run
// of keys that one owner holds; to each owner it moves, as above, the keys
// the owner lacks or holds older, and drops here the copies the owner holds
// at least as new. A key the owner could not describe stays, as does a key
// whose owner's answer does not cover it (the ring is still changing).
#pragma once

#include "chord/arc.hpp"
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

// The node's own hand-over of `strays`, a range that `self` no longer holds;
// EBUSY when the queue is full.
error_code submit_hand_over(migrator& worker, const node_info& self, const chord::interval& strays);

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
        if (request.hand_over) {
            hand_over(request.requester, request.range);
            return;
        }
        migration_context context;
        context.target = request.requester;
        const std::string target = network::endpoint_to_string(request.requester.endpoint);
        if (const error_code error = collect_keys(request.range, context)) {
            log::log(log::log_level::error, boost::format("migration to %s aborted: %s") % target % error.message());
            return;
        }
        if (context.ids.empty()) return;
        migrate_all(context);
    }

    // Hands each local key of `strays` to its owner; `self` is this node.
    void hand_over(const node_info& self, const chord::interval& strays) {
        const std::uint64_t now = sys::high_resolution_now();
        const std::vector<id> listed = entries_.find_range(strays, now);
        std::deque<id> left(listed.begin(), listed.end());
        while (!left.empty()) {
            chord::arc owner;
            if (const error_code error = peer_.owner_of(left.front(), owner)) {
                log::log(log::log_level::error, boost::format("could not hand over the entries of ]%x]: no owner of %x: %s") %
                                                    strays % left.front() % error.message());
                return;
            }
            const chord::interval owned{owner.predecessor.id, owner.self.id};
            if (!owned.contains(left.front())) {
                left.pop_front();
                continue;
            }
            std::vector<id> run;
            std::deque<id> rest;
            for (const id& key : left) {
                if (owned.contains(key)) {
                    run.push_back(key);
                } else {
                    rest.push_back(key);
                }
            }
            left.swap(rest);
            if (owner.self.id != self.id) hand_over_to(owner.self, run, now);
        }
    }

    // The keys of `range` to move to the context's target, into its ids.
    error_code collect_keys(const chord::interval& range, migration_context& context) {
        const std::uint64_t now = sys::high_resolution_now();
        const metadata_map local = get_local_metadata(entries_, entries_.find_range(range, now), now);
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

    // Moves the context's keys in order while the peer answers its pings.
    void migrate_all(migration_context& context) {
        const std::string target = network::endpoint_to_string(context.target.endpoint);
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
    // Moves `keys` to `owner` where it lacks them or holds them older, and
    // drops the local copies it holds at least as new.
    void hand_over_to(const node_info& owner, const std::vector<id>& keys, std::uint64_t now) {
        const metadata_map local = get_local_metadata(entries_, keys, now);
        const peer_metadata remote = peer_.describe(owner, keys, now);
        migration_context context;
        context.target = owner;
        context.ids = keys_to_migrate(remote, local);
        if (!context.ids.empty()) migrate_all(context);
        std::uint64_t dropped = 0;
        for (const auto& [key, metadata] : local) {
            const auto there = remote.described.find(key);
            if (there == remote.described.end() || there->second.xmin.time < metadata.xmin.time) continue;
            // A write that landed here since the description is kept.
            if (!entries_.remove_unchanged(key, metadata)) ++dropped;
        }
        log::log(log::log_level::info, boost::format("handed %u keys over to their owner %s: %u moved, %u copies dropped") %
                                           keys.size() % network::endpoint_to_string(owner.endpoint) %
                                           context.migrated % dropped);
    }

    cache<P>& entries_;
    range_peer& peer_;
};

}  // namespace kel::kernel
