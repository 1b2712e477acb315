// The replicator's work: pulling from a peer the entries of its range that
// this node lacks or holds older.
//
// For one request (peer P, range R, P's last-update time L): unless P's range
// was pulled completely up to L already, or by a pull that began after the
// request was queued, list P's keys of R, ask P for their metadata, and fetch
// the keys missing here or older here (keys_to_replicate) in batches, each
// preceded by a ping of P, storing each entry as it stands. P's keys are
// listed a piece at a time (peer_range_walk.hpp), and described and compared
// keys_per_comparison at a time across the pieces. L is recorded, with R, only
// once a pull completed without a failure, so a failed pull is tried again by
// the next request, whatever its stamp. The pull of a segment of this node's
// own arriving range (a request with `done`) is the same pull, without stamps,
// from the first of the segment's holders that lists it current, or, where
// none does and the node may settle the segment, from every holder in turn and
// every node farther on that lists it (arrival_source.hpp); it tells `done`
// how it ended. Among its keys, one gone from the peer meanwhile, or one whose
// entry fails this node's entry check (logged), does not fail it: either would
// fail every pull again, and keep the range arriving for good.
#pragma once

#include "core/endpoint.hpp"
#include "core/parallel_slices.hpp"
#include "core/sys/clock.hpp"
#include "kernel/cache.hpp"
#include "kernel/id_hash.hpp"
#include "kernel/peer_range_walk.hpp"
#include "kernel/range_peer.hpp"
#include "kernel/range_selection.hpp"
#include "kernel/replicator.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kel::kernel {

// The request entry: generic error ENOSYS when `replication_factor` is 1
// (logged), success without queuing for an empty range, EBUSY when the
// queue is full.
error_code submit_replication(replicator& worker, std::uint32_t replication_factor, const node_info& requester,
                              const chord::interval& range, std::uint64_t last_update);

// Told that every copy of `range` that `requester` asked for, in a request
// queued at `asked_at`, is here.
using copies_arrived_hook = std::function<void(const node_info& requester, const chord::interval& range,
                                               std::chrono::steady_clock::time_point asked_at)>;

// Per peer, the range, the last-update time up to which that range was
// pulled in full and when the last such pull began. A request for another
// range (the peer's predecessor changed) is pulled again whatever its stamp:
// the peer may own entries that no write of its own announces. Used by the
// replicator's thread only.
//
// A peer asks after each of its passes, with a new stamp whenever it wrote
// meanwhile: while a pull of a large range runs, the requests it queues
// would each pull the whole range again, and a pull of the node's own
// arriving range waited behind all of them. A request queued before a
// complete pull began is covered by it, whatever its stamp.
class range_pull_stamps {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // A stamp of 0 is covered only by a pull that began after `received`.
    bool covers(const id& peer, const chord::interval& range, std::uint64_t last_update,
                time_point received = time_point::max()) const {
        const auto found = pulled_.find(peer);
        if (found == pulled_.end() || !same_range(found->second.range, range)) return false;
        return received < found->second.began || (last_update != 0 && found->second.last_update >= last_update);
    }
    // A pull that began at `began` completed.
    void record(const id& peer, const chord::interval& range, std::uint64_t last_update,
                time_point began = time_point::min()) {
        pulled& element = pulled_[peer];
        if (!same_range(element.range, range)) element = {range, 0, time_point::min()};
        if (last_update > element.last_update) element.last_update = last_update;
        if (began > element.began) element.began = began;
    }

private:
    struct pulled {
        chord::interval range;
        std::uint64_t last_update = 0;
        time_point began = time_point::min();
    };
    static bool same_range(const chord::interval& a, const chord::interval& b) {
        return a.begin == b.begin && a.end == b.end;
    }

    std::unordered_map<id, pulled, id_hash> pulled_;
};

// `keys`, all of them described in `described`, cut into fetch batches in
// their order: a batch ends at keys_per_entry_batch keys or before its
// contents (as the peer described them) pass bytes_per_entry_batch; a larger
// entry is fetched alone.
std::vector<std::vector<id>> fetch_batches(const std::deque<id>& keys, const metadata_map& described);

// A pull of more batches than this shares them out to up to
// max_copying_threads threads.
constexpr std::size_t batches_per_copying_thread = 2;
constexpr std::size_t max_copying_threads = 8;

// Runs on the replicator's thread. REQUIRES: the caller holds no cache lock.
template <typename P>
class range_pull {
public:
    // A copy is stored as it stands (metadata untouched), after the full
    // entry check; a local entry at least as new is kept.
    static constexpr std::uint64_t store_flags =
        put_flags::update | put_flags::copy | (P::persistent ? put_flags::not_resident : 0);

    range_pull(cache<P>& entries, range_peer& peer, range_pull_stamps& stamps, copies_arrived_hook arrived = {})
        : entries_(entries), peer_(peer), stamps_(stamps), arrived_(std::move(arrived)) {}

    void operator()(const detail::replication_request& request) {
        if (request.done) {
            request.done(pull_arrival(request));
            return;
        }
        if (!stamps_.covers(request.requester.id, request.range, request.last_update, request.received)) {
            const auto began = std::chrono::steady_clock::now();
            if (pull(request.requester, request.range, request.last_update) != pull_end::complete) return;
            stamps_.record(request.requester.id, request.range, request.last_update, began);
        }
        if (arrived_) arrived_(request.requester, request.range, request.received);
    }

private:
    enum class copy_outcome { copied, gone, refused, failed };
    // How a pull ended: complete; refused before anything was listed (a
    // source that does not hold the range current, or holds nothing worth
    // listing to a settlement); failed before anything was listed (a
    // source that does not answer); or listed and then cut short.
    enum class pull_end { complete, refused, not_listed, incomplete_copy };

    // The first holder that lists the segment current; where none does,
    // every holder's listing of what it holds, and that of every node
    // farther on that lists it, when the node may settle the segment so.
    chord::arrival_outcome pull_arrival(const detail::replication_request& request) {
        const chord::arrival_source& source = request.source;
        const std::size_t holders = std::min(source.settles_with, source.asked.size());
        const std::size_t asked_current = source.held_before ? holders : source.asked.size();
        for (std::size_t i = 0; i < asked_current; ++i) {
            const pull_end end = pull(source.asked[i], request.range, 0, listing::current);
            if (end == pull_end::complete) return chord::arrival_outcome::complete;
            // A node that listed the segment current but could not be
            // copied from completely is asked again by the next pull.
            if (end == pull_end::incomplete_copy) return chord::arrival_outcome::incomplete;
        }
        if (!source.may_settle) return chord::arrival_outcome::no_current_holder;
        // With no other holder and nothing listed farther on, what the node
        // holds is all there is of it.
        log::log(log::log_level::info,
                 boost::format("no holder of ]%x] holds it current: settling it with every holder and the nodes after "
                               "them") % request.range);
        // The nodes farther on are asked too: one may have taken the range
        // over while the nodes before it were down, and hold writes
        // acknowledged there. Unlike a holder, one that refuses to list
        // holds nothing worth listing (it arrives on an empty store, or
        // still pulls the range from a current holder) and is passed over.
        for (std::size_t i = 0; i < source.asked.size(); ++i) {
            const pull_end end = pull(source.asked[i], request.range, 0, listing::settling);
            if (end != pull_end::complete && (i < holders || end != pull_end::refused)) {
                return chord::arrival_outcome::no_current_holder;
            }
        }
        return chord::arrival_outcome::complete;
    }

    // Copies from `from` every key of `range` missing or older here;
    // complete when every key was listed, described and copied (for an
    // arrival: handed over, see above). The listing comes a piece at a
    // time and is compared in parts of keys_per_comparison keys, the last
    // part with what is left.
    pull_end pull(const node_info& from, const chord::interval& range, std::uint64_t last_update,
                  std::optional<listing> arrival = std::nullopt) {
        pull_tally tally{from, network::endpoint_to_string(from.endpoint), last_update, arrival.has_value(),
                         sys::high_resolution_now()};
        std::vector<id> uncompared;
        const auto compare_full_parts = [&](const std::vector<id>& piece) {
            tally.listed += piece.size();
            uncompared.insert(uncompared.end(), piece.begin(), piece.end());
            while (uncompared.size() >= keys_per_comparison && !tally.aborted) {
                const auto part_end = uncompared.begin() + static_cast<std::ptrdiff_t>(keys_per_comparison);
                compare_part({uncompared.begin(), part_end}, tally);
                uncompared.erase(uncompared.begin(), part_end);
            }
            return !tally.aborted;
        };
        if (const error_code error =
                walk_peer_range(peer_, from, range, compare_full_parts, arrival.value_or(listing::current))) {
            // A holder that does not hold the range current says so; the
            // pull asks the next.
            const bool refused = error == make_error_code(chord_error::ring_unstable);
            log::log(refused ? log::log_level::detailed : log::log_level::error,
                     boost::format("could not query %s for the range ]%x] with last update %d: %s") % tally.peer %
                         range % last_update % error.message());
            if (tally.listed != 0) return pull_end::incomplete_copy;
            return refused ? pull_end::refused : pull_end::not_listed;
        }
        if (!uncompared.empty() && !tally.aborted) compare_part(uncompared, tally);
        if (tally.aborted) tally.complete = false;
        if (tally.wanted == 0) {
            if (tally.described != 0) {
                log::log(log::log_level::debug,
                         boost::format("all keys (%d) from %s with last update %d are already replicated") %
                             tally.listed % from % last_update);
            }
        } else {
            log::log(log::log_level::info, boost::format("replicated %u/%u keys from %s with last update %d") %
                                               tally.replicated % tally.listed % tally.peer % last_update);
        }
        return tally.complete ? pull_end::complete : pull_end::incomplete_copy;
    }

    // One pull's progress.
    struct pull_tally {
        const node_info from;
        const std::string peer;  // its endpoint, for the log
        const std::uint64_t last_update;
        const bool arrival;
        const std::uint64_t started;
        bool complete = true;
        std::atomic<bool> aborted{false};
        std::uint64_t parts = 0, listed = 0, described = 0, wanted = 0, replicated = 0;
    };

    // Describes `part` at the peer and copies its keys missing or older here.
    void compare_part(const std::vector<id>& part, pull_tally& tally) {
        // A peer that stopped answering would cost a time-out a part.
        if (tally.parts++ != 0 && peer_.ping(tally.from)) {
            tally.aborted = true;
            return;
        }
        const peer_metadata remote = peer_.describe(tally.from, part, tally.started);
        tally.complete = tally.complete && remote.undescribed.empty();
        std::vector<id> known;
        for (const auto& element : remote.described) known.push_back(element.first);
        tally.described += known.size();
        const std::deque<id> older_here =
            keys_to_replicate(remote.described, get_local_metadata(entries_, known, tally.started));
        if (older_here.empty()) return;
        log::log(log::log_level::debug, boost::format("replicating %u keys from %s with last update %d") %
                                            older_here.size() % tally.peer % tally.last_update);
        tally.wanted += older_here.size();
        const copy_tally copied = copy_all(tally.from, tally.peer, fetch_batches(older_here, remote.described),
                                           tally.arrival, tally.aborted);
        tally.complete = tally.complete && !copied.failed;
        tally.replicated += copied.copied;
    }

    struct copy_tally {
        std::uint64_t copied = 0;
        bool failed = false;  // a key that a later pull may copy was not copied
    };

    // Fetches and stores `batches`. Each run of batches is copied on a
    // thread of its own: a batch waits on two round trips. Sets `aborted`
    // once the peer stops answering.
    copy_tally copy_all(const node_info& from, const std::string& peer, const std::vector<std::vector<id>>& batches,
                        bool arrival, std::atomic<bool>& aborted) {
        std::atomic<bool> failed{false};
        std::atomic<std::uint64_t> copied{0};
        for_each_slice(batches.size(), batches_per_copying_thread, max_copying_threads,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                           for (std::size_t i = begin; i < end && !aborted; ++i) {
                               if (peer_.ping(from)) {
                                   // One line for the request, whichever slice met the failure first.
                                   if (!aborted.exchange(true)) {
                                       log::log(log::log_level::error,
                                                boost::format("aborting replication because the remote %s is in "
                                                              "error or invalid") % peer);
                                   }
                                   break;
                               }
                               for (const copy_outcome outcome : copy_batch(from, peer, batches[i])) {
                                   if (outcome == copy_outcome::copied) {
                                       ++copied;
                                   } else if (!arrival || outcome == copy_outcome::failed) {
                                       failed = true;
                                   }
                               }
                               // Copies can bring removal records: memory keeps
                               // within their bounds batch by batch, as a
                               // local removal does.
                               entries_.forget_removal_records(sys::high_resolution_now(), entries_.forget_all);
                           }
                       });
        return {copied.load(), failed.load()};
    }

    // Fetches `keys` in one exchange and stores each entry; one outcome per
    // key, in order.
    std::vector<copy_outcome> copy_batch(const node_info& from, const std::string& peer, const std::vector<id>& keys) {
        std::vector<chord::fetched_entry> fetched;
        if (const error_code error = peer_.fetch_all(from, keys, sys::high_resolution_now(), fetched)) {
            log::log(log::log_level::warning,
                     boost::format("could not replicate %u keys from %s (the first %x), cannot get remote entries: %s") %
                         keys.size() % peer % keys.front() % error.message());
            return std::vector<copy_outcome>(keys.size(), copy_outcome::failed);
        }
        std::vector<copy_outcome> outcomes;
        outcomes.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) outcomes.push_back(store_copy(peer, keys[i], fetched[i]));
        return outcomes;
    }

    copy_outcome store_copy(const std::string& peer, const id& key, chord::fetched_entry& fetched) {
        if (fetched.error) {
            log::log(log::log_level::warning, boost::format("could not replicate %x from %s, cannot get remote entry: %s") %
                                                  key % peer % fetched.error.message());
            return fetched.error == make_error_code(kernel_error::not_found) ? copy_outcome::gone
                                                                             : copy_outcome::failed;
        }
        if (const error_code error = entries_.put(key, 0, std::move(fetched.entry), store_flags)) {
            log::log(log::log_level::warning, boost::format("could not replicate %x from %s, cannot put entry: %s") %
                                                  key % peer % error.message());
            // The entry check refuses the same entry every time; a store
            // that fails may not.
            return error == make_error_code(boost::system::errc::invalid_argument) ? copy_outcome::refused
                                                                                   : copy_outcome::failed;
        }
        return copy_outcome::copied;
    }

    cache<P>& entries_;
    range_peer& peer_;
    range_pull_stamps& stamps_;
    const copies_arrived_hook arrived_;
};

}  // namespace kel::kernel
