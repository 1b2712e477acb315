// The migrator's work: handing the local entries of a range over to the
// peer that now owns it.
//
// For one request: unless neither side has written since a check of the
// same range that left nothing to move (migration_stamps.hpp), list the
// local unexpired keys of the range with their metadata, a part of
// keys_per_comparison keys at most at a time; for each part that has any,
// list the peer's keys of the range up to the part's last key, past those
// listed for the parts before (a piece at a time), and ask it for the
// metadata of those it shares with the part;
// move, in ascending order, every local key that the peer lacks or holds
// older (keys_to_migrate), in batches of up to keys_per_entry_batch entries
// or bytes_per_entry_batch content bytes. Each batch is preceded by a ping of
// the peer; a failed ping or exchange ends the request. A moved entry is removed
// here only when this node is outside the requester's chain (the requester
// and the factor - 1 nodes after it, which hold copies of its range) and the
// entry is still the version that was moved: a write that lands between the
// move and the removal is kept. When the chain cannot be walked the copies
// stay; the hand-over drops them once they are strays.
//
// A hand-over (the node's own request for a range it no longer holds) lists
// the local keys of the range a part at a time, as above, and asks the ring
// for the owner of each, a lookup per run of keys of a part that one owner
// holds; to each owner it moves, as above, the keys
// the owner lacks or holds older, and drops here the copies that every node
// of the owner's chain holds at least as new. A key a node of the chain
// could not describe stays, as does a key whose owner's answer does not
// cover it (the ring is still changing), and every key when this node is
// itself in the chain. A hand-over that left keys for the ring or an owner
// that could not describe or take them (one still joining) says so, and the
// node hands over again soon.
//
// A key listed and gone by the time its metadata is read (removed, moved
// away or expired meanwhile) is passed over, as it would not have been
// listed a moment later; a check or hand-over counts such keys in one line.
#pragma once

#include "chord/arc.hpp"
#include "core/endpoint.hpp"
#include "core/sys/clock.hpp"
#include "kernel/cache.hpp"
#include "kernel/migration_stamps.hpp"
#include "kernel/migrator.hpp"
#include "kernel/peer_range_walk.hpp"
#include "kernel/range_peer.hpp"
#include "kernel/range_selection.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace kel::kernel {

// The request entry: success without queuing for an empty range, EBUSY when
// the queue is full.
// `last_update` is the requester's.
error_code submit_migration(migrator& worker, const node_info& requester, const chord::interval& range,
                            std::uint64_t last_update);

// The node's own hand-over of `strays`, a range that `self` no longer holds;
// EBUSY when the queue is full.
error_code submit_hand_over(migrator& worker, const node_info& self, const chord::interval& strays);

struct migration_context {
    std::deque<id> ids;  // still to move, ascending
    node_info target;
    bool keep_copies = false;  // this node holds copies of the target's range
    bool unsettled = false;    // a key was left undescribed or could not be moved
    std::uint64_t migrated = 0;
};

// Runs on the migrator's thread. REQUIRES: the caller holds no cache lock.
template <typename P>
class migration {
public:
    // `factor` is the ring's replication factor.
    migration(cache<P>& entries, range_peer& peer, std::uint32_t factor, migration_stamps& stamps)
        : entries_(entries), peer_(peer), factor_(std::max<std::uint32_t>(factor, 1)), stamps_(stamps) {}

    // A migration request; a hand-over request goes to hand_over().
    void operator()(const detail::migration_request& request) {
        const migration_stamp stamp{request.range, request.last_update, entries_.last_update()};
        if (stamps_.covers(request.requester.id, stamp)) return;
        migration_context context;
        context.target = request.requester;
        const std::string target = network::endpoint_to_string(request.requester.endpoint);
        if (const error_code error = collect_keys(request.range, context)) {
            log::log(log::log_level::error, boost::format("migration to %s aborted: %s") % target % error.message());
            return;
        }
        if (!context.ids.empty()) {
            context.keep_copies = !outside_chain_of(request.requester);
            migrate_all(context);
        }
        if (!context.unsettled) stamps_.record(request.requester.id, stamp);
    }

    // Hands each local key of `strays` to its owner; `self` is this node.
    // False when a later hand-over is needed: the ring did not settle the
    // owner of some key (no owner found, or one whose answer does not cover
    // the key), or an owner could not describe or take some of its keys (it
    // may still be joining).
    bool hand_over(const node_info& self, const chord::interval& strays) {
        const std::uint64_t now = sys::high_resolution_now();
        owners_asked asked;
        hand_over_tally tally;
        bool owner_found = true;
        const error_code error =
            entries_.find_range_in_parts(strays, now, keys_per_comparison, [&](const std::vector<id>& part) {
                owner_found = hand_over_part(self, strays, part, now, asked, tally);
                return owner_found;
            });
        if (error) {
            log::log(log::log_level::error,
                     boost::format("could not hand over the entries of ]%x]: cannot list them: %s") % strays %
                         error.message());
            return true;
        }
        log_gone(tally.gone, "the hand-over of", strays);
        return owner_found && tally.settled;
    }

    // The keys of `range` to move to the context's target, into its ids.
    // The local keys are listed and compared a part at a time
    // (keys_per_comparison at most); for each part, the peer lists the
    // stretch of the range up to the part's last key, a piece at a time, and
    // describes the keys it shares with the part.
    error_code collect_keys(const chord::interval& range, migration_context& context) {
        const std::uint64_t now = sys::high_resolution_now();
        id listed_to = range.begin;  // the peer's keys are listed up to here
        bool first_part = true;
        error_code failed;
        std::size_t gone = 0;
        const auto compare = [&](const std::vector<id>& part) {
            // A part is ascending, and the parts come in the range's order.
            const chord::interval stretch{listed_to, part.back()};
            listed_to = part.back();
            const metadata_map local = get_local_metadata(entries_, part, now, &gone);
            if (local.empty()) return true;
            // A peer that stopped answering would cost a time-out a part.
            if (!std::exchange(first_part, false)) {
                failed = peer_.ping(context.target);
                if (failed) return false;
            }
            std::vector<id> shared;
            failed = walk_peer_range(peer_, context.target, stretch, [&](const std::vector<id>& piece) {
                for (const id& key : piece) {
                    if (local.count(key) != 0) shared.push_back(key);
                }
                return true;
            });
            if (failed) {
                log::log(log::log_level::error, boost::format("cannot query %s for the range ]%x]: %s") %
                                                    network::endpoint_to_string(context.target.endpoint) % stretch %
                                                    failed.message());
                return false;
            }
            const peer_metadata remote = peer_.describe(context.target, shared, now);
            context.unsettled = context.unsettled || !remote.undescribed.empty();
            const std::deque<id> moving = keys_to_migrate(remote, local);
            context.ids.insert(context.ids.end(), moving.begin(), moving.end());
            return true;
        };
        if (const error_code error = entries_.find_range_in_parts(range, now, keys_per_comparison, compare))
            return error;
        // The parts come around the ring from the range's beginning.
        std::sort(context.ids.begin(), context.ids.end());
        log_gone(gone, "the migration check of", range);
        return failed;
    }

    // Moves the context's keys in order, batch after batch, while the peer
    // answers.
    void migrate_all(migration_context& context) {
        const std::string target = network::endpoint_to_string(context.target.endpoint);
        const std::uint64_t count = context.ids.size();
        log::log(log::log_level::debug, boost::format("migrating %u keys to %s") % count % target);
        const std::uint64_t now = sys::high_resolution_now();
        while (!context.ids.empty()) {
            if (peer_.ping(context.target) || !migrate_batch(now, context)) {
                log::log(log::log_level::error,
                         boost::format("aborting migration because the remote %s is in error or invalid") % target);
                context.unsettled = true;
                break;
            }
        }
        log::log(log::log_level::info, boost::format("migrated %u/%u keys to %s") % context.migrated % count % target);
    }

    // Moves the next batch of the context's keys; counts each once the peer
    // took it. False when the exchange failed.
    bool migrate_batch(std::uint64_t now, migration_context& context) {
        const std::string target = network::endpoint_to_string(context.target.endpoint);
        std::vector<chord::moved_entry> batch;
        std::size_t bytes = 0;
        while (!context.ids.empty() && batch.size() < keys_per_entry_batch && bytes < bytes_per_entry_batch) {
            const id key = context.ids.front();
            context.ids.pop_front();
            network::entry_record entry;
            bool loaded = false;
            if (const error_code error = entries_.find(key, now, entry, loaded)) {
                log::log(log::log_level::warning, boost::format("could not migrate %x to %s, cannot find entry: %s") %
                                                      key % target % error.message());
                context.unsettled = true;
                continue;
            }
            bytes += entry.content != nullptr ? entry.content->size() : 0;
            batch.emplace_back(key, std::move(entry));
        }
        if (batch.empty()) return true;
        std::vector<error_code> outcomes;
        if (const error_code error = peer_.move_all(context.target, batch, outcomes)) {
            log::log(log::log_level::warning, boost::format("could not migrate %u keys from %x to %s: %s") %
                                                  batch.size() % batch.front().first % target % error.message());
            return false;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) moved(batch[i].first, batch[i].second, outcomes[i], context);
        return true;
    }

    // Counts `key` once the peer took it, and drops it here unless this
    // node keeps copies of the target's range.
    void moved(const id& key, const network::entry_record& entry, const error_code& outcome,
               migration_context& context) {
        if (outcome) {
            log::log(log::log_level::warning, boost::format("could not migrate %x to %s, cannot move entry: %s") % key %
                                                  network::endpoint_to_string(context.target.endpoint) %
                                                  outcome.message());
            context.unsettled = true;
            return;
        }
        ++context.migrated;
        if (context.keep_copies) return;
        if (const error_code error = entries_.remove_unchanged(key, entry.metadata)) {
            log::log(log::log_level::warning,
                     boost::format("could not remove entry %x after it has been migrated: %s") % key % error.message());
        }
    }

private:
    // The owners a hand-over gave a part already, and those that stopped
    // answering since.
    struct owners_asked {
        std::vector<id> answering;
        std::vector<id> silent;
    };

    // What a hand-over found so far: whether every key settled, and how
    // many keys were gone since they were listed.
    struct hand_over_tally {
        bool settled = true;
        std::size_t gone = 0;
    };

    // Hands the keys of `part` (a part of `strays`) to their owners, a
    // lookup per run of keys one owner holds; clears the tally's `settled`
    // when a key stays for a later hand-over. False when no owner could be
    // found.
    bool hand_over_part(const node_info& self, const chord::interval& strays, const std::vector<id>& part,
                        std::uint64_t now, owners_asked& asked, hand_over_tally& tally) {
        std::deque<id> left(part.begin(), part.end());
        while (!left.empty()) {
            chord::arc owner;
            if (const error_code error = peer_.owner_of(left.front(), owner)) {
                log::log(log::log_level::error,
                         boost::format("could not hand over the entries of ]%x]: no owner of %x: %s") % strays %
                             left.front() % error.message());
                return false;
            }
            const chord::interval owned{owner.predecessor.id, owner.self.id};
            if (!owned.contains(left.front())) {
                left.pop_front();
                tally.settled = false;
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
            if (owner.self.id == self.id) continue;
            if (!owner_answers(owner.self, asked) || !hand_over_to(owner.self, run, now, tally.gone))
                tally.settled = false;
        }
        return true;
    }

    // Whether `owner` may be given a part: an owner given one already is
    // pinged first, since one that stopped answering would cost a time-out
    // a part, and is not asked again once silent.
    bool owner_answers(const node_info& owner, owners_asked& asked) {
        const auto named = [&](const std::vector<id>& owners) {
            return std::find(owners.begin(), owners.end(), owner.id) != owners.end();
        };
        if (named(asked.silent)) return false;
        if (!named(asked.answering)) {
            asked.answering.push_back(owner.id);
            return true;
        }
        if (!peer_.ping(owner)) return true;
        asked.silent.push_back(owner.id);
        return false;
    }

    // Moves `keys` to `owner` where it lacks them or holds them older, and
    // drops the local copies it holds at least as new; counts in `gone` the
    // keys no longer here. False when the owner left some key undescribed or
    // did not take it.
    bool hand_over_to(const node_info& owner, const std::vector<id>& keys, std::uint64_t now, std::size_t& gone) {
        const metadata_map local = get_local_metadata(entries_, keys, now, &gone);
        const peer_metadata remote = peer_.describe(owner, keys, now);
        migration_context context;
        context.target = owner;
        context.ids = keys_to_migrate(remote, local);
        context.unsettled = !remote.undescribed.empty();
        // A moved key stays until the owner's replicas hold it too.
        context.keep_copies = factor_ > 1;
        if (!context.ids.empty()) migrate_all(context);
        // The owner copies a moved key to its chain before it takes it: asked
        // again, it describes the moved keys as it holds them now, and their
        // strays go in this hand-over rather than at a next one, which a
        // quiet ring may run only minutes later.
        const bool described_again = context.keep_copies && context.migrated > 0;
        const std::uint64_t dropped = drop_copies_held_by_chain(
            owner, keys, local, described_again ? peer_.describe(owner, keys, now) : remote, now);
        log::log(log::log_level::info, boost::format("handed %u keys over to their owner %s: %u moved, %u copies dropped") %
                                           keys.size() % network::endpoint_to_string(owner.endpoint) %
                                           context.migrated % dropped);
        return !context.unsettled;
    }

    // Drops the copies of `local` that the owner (as `at_owner` describes
    // them) and every node of its chain hold at least as new; keeps them all
    // when the chain cannot be walked or holds this node. Returns how many
    // were dropped.
    std::uint64_t drop_copies_held_by_chain(const node_info& owner, const std::vector<id>& keys,
                                            const metadata_map& local, const peer_metadata& at_owner,
                                            std::uint64_t now) {
        std::vector<node_info> chain;
        if (const error_code error = chain_of(owner, chain)) {
            log::log(log::log_level::warning, boost::format("keeping the copies held for %s: cannot walk its chain: %s") %
                                                  network::endpoint_to_string(owner.endpoint) % error.message());
            return 0;
        }
        if (holds(chain, peer_.self())) return 0;
        std::vector<peer_metadata> replicas;
        for (std::size_t i = 1; i < chain.size(); ++i) replicas.push_back(peer_.describe(chain[i], keys, now));
        std::uint64_t dropped = 0;
        for (const auto& [key, metadata] : local) {
            const auto at_least_as_new = [&, &key = key, &metadata = metadata](const peer_metadata& there) {
                const auto found = there.described.find(key);
                return found != there.described.end() && found->second.xmin.time >= metadata.xmin.time;
            };
            if (!at_least_as_new(at_owner)) continue;
            if (!std::all_of(replicas.begin(), replicas.end(), at_least_as_new)) continue;
            // A write that landed here since the description is kept.
            if (!entries_.remove_unchanged(key, metadata)) ++dropped;
        }
        return dropped;
    }

    // `head` and the nodes after it that hold copies of its range: factor
    // nodes, fewer in a smaller ring.
    error_code chain_of(const node_info& head, std::vector<node_info>& chain) {
        chain.assign(1, head);
        while (chain.size() < factor_) {
            chord::arc reported;
            if (const error_code error = peer_.arc_of(chain.back(), reported)) return error;
            if (reported.successor.id == head.id) break;
            chain.push_back(reported.successor);
        }
        return {};
    }

    // One line for the keys of `range` that `what` listed and found gone
    // when it read them (removed, moved away or expired meanwhile).
    static void log_gone(std::size_t gone, const char* what, const chord::interval& range) {
        if (gone == 0) return;
        log::log(log::log_level::debug,
                 boost::format("%s ]%x] passed over %u keys gone since they were listed") % what % range % gone);
    }

    static bool holds(const std::vector<node_info>& chain, const node_info& node) {
        return std::any_of(chain.begin(), chain.end(), [&](const node_info& n) { return n.id == node.id; });
    }

    // Whether this node is known to hold no copies of `requester`'s range.
    bool outside_chain_of(const node_info& requester) {
        if (factor_ == 1) return true;
        std::vector<node_info> chain;
        if (const error_code error = chain_of(requester, chain)) {
            log::log(log::log_level::warning,
                     boost::format("keeping the copies migrated to %s: cannot walk its chain: %s") %
                         network::endpoint_to_string(requester.endpoint) % error.message());
            return false;
        }
        return !holds(chain, peer_.self());
    }

    cache<P>& entries_;
    range_peer& peer_;
    const std::uint32_t factor_;
    migration_stamps& stamps_;
};

}  // namespace kel::kernel
