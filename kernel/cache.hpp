// kel::kernel::cache<P>, the node's entries in memory in front of a
// persistence policy P (persistence::key_value or persistence::none).
//
// The entry table holds the metadata of every entry the node stores; an
// entry's content is resident while `content` is not null. Contents are read
// back from P on demand; a transient node (P::persistent false) has nothing to
// read back, so it never drops a content without dropping its entry.
//
// Time values are microseconds since 1970; an entry with expiry E is expired
// at T exactly when E != 0, T != 0 and T >= E.
//
// Locking: lock_ is the cache lock. Every statement holds it as reader for its
// whole run and at most one element of the table (as reader to read, as writer
// to change), find_range for each slice of its walk; start, stop, remove_all
// and evict_all hold it as writer. The alias index is changed while the entry is held, with every
// creation and removal of an entry (expiry, eviction of a transient entry and
// find_remove included), and so is the expiry index, with every write that
// sets an expiry and every removal. The alias index, the expiry index and
// the record index have locks of their own, taken after the cache lock and
// the entry or without them. The walk for expired records that only the
// store keeps (sweep_stored_records) is one thread's at a time: its turn is
// taken before the cache lock, and never waited for. The resident counters and the last-update time are per-thread slots
// (each thread writes its own).
//
// A put that leaves its store write to go on without its caller keeps both
// holds, the cache lock and its entry, until the store has the write and
// memory has followed it; the thread that was told of the write lets them
// go. So the writes of one entry still reach the store and memory in one
// order, and a statement that wants the entry waits as it would for a put
// that waited. That end of a put (end_put) runs on whichever thread wrote
// the store's group; it takes only the locks of the indexes and never
// waits for the cache lock or an entry.
//
// A content is queued for eviction when it becomes resident, not when a
// resident content is replaced, so the queue grows with the resident entries
// rather than with the writes; drop_stale_queue_entries takes out what
// removals left behind.
//
// Persistence comes first: a write is stored before memory changes, and a
// refused store leaves the in-memory entry as it was.
//
// The last-update time moves with every write but those of the statistics
// history's entries (history_alias.hpp).
//
// A removal (remove, remove_if, find_remove) leaves a removal record
// (network::is_removal) in place of the entry for removal_retention, stored
// like an entry; so does a remove or find_remove of a key the node holds
// nothing of (a record without an alias) or holds expired. An entry that
// expires leaves one too, however it is found expired (a statement, the
// runner's trim, the load at start), stamped as
// network::make_expiry_metadata says; until it is found, it counts as that
// record wherever versions are compared (find_metadata, find_range, a
// copy's put). The statements take a record for an absent entry, except
// where the ring's range work reads versions: find, find_metadata and
// find_range report records as they are, and put with put_flags::copy
// stores a record like any newer version. An entry that is evicted or
// migrated away leaves no record.
//
// Nor does an expiring entry that replaced nothing
// (network::replaced_nothing): a put or update of a key with an expiry that
// finds nothing of it here, no entry and no record in memory or in the
// store, marks its version; a copy keeps the mark only where it too finds
// nothing, an update's write copy never has it (the node that ran the
// update may have written over a version this one never held), and every
// later version of the key goes without it.
// Short-lived entries created once (session tokens) would otherwise leave a
// record each for a day. No older version of such a key is left to refuse:
// every node that holds the marked version found nothing of the key when
// it took it, and the owner of a key holds every version of it the ring
// holds (writes go through the owner to its replicas, and wait while its
// range is still arriving). A node that held an older version took the
// marked one over it, unmarked, so its expiry leaves a record there, which
// reaches the others; and a copy older than a held expired version turns
// that version into its record, mark or not. Unknown to all of them is only
// what the ring may lose anyway: a version whose record has been forgotten
// (removal_retention, or a transient node's bounds), or one held only by
// nodes that are all away at once. A put's write copy reaches the cache
// as a put's only on a copy holder that keeps the key current (the ring's
// kernel stage carries it as an update's elsewhere): holding what the owner
// held, it finds nothing only where the owner found nothing too.
//
// A record is never resident: it keeps no content in memory, counts in
// neither resident figure and is never queued for eviction, so records
// never make the evictor drop a live entry. Its memory is bounded instead:
// the records have an index of their own (record_index.hpp), oldest first,
// which counts each at removal_record_cost and keeps them within the entry
// limit and, apart from the contents, the byte limit. A record added beyond
// them pushes out the oldest: the statement that leaves the record hands
// them over, and forget_removal_records takes them out of memory after the
// statement, a batch at a time. A persistent node keeps a record it pushes
// out in the store until its retention ends: find, find_metadata,
// find_range, remove_unchanged and a copy's put look there for a key absent
// from memory, so the removal still outweighs every older copy. A walk of
// the store, a slice per call of forget_removal_records and at most one
// walk an hour, deletes them once their retention has ended. A transient node forgets
// it: there a removal is remembered for removal_retention or until the
// records of later removals fill the bounds, whichever comes first.
#pragma once

#include "config/configuration.hpp"
#include "core/deferred_outcome.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"
#include "core/log/log.hpp"
#include "core/service.hpp"
#include "core/sys/clock.hpp"
#include "core/text_format.hpp"
#include "kernel/entry_check.hpp"
#include "kernel/eviction_queue.hpp"
#include "kernel/expiry_index.hpp"
#include "kernel/history_alias.hpp"
#include "kernel/id_hash.hpp"
#include "kernel/thread_slots.hpp"
#include "kernel/prefix_tree.hpp"
#include "kernel/reader_writer_lock.hpp"
#include "kernel/record_index.hpp"
#include "kernel/stored_record_sweep.hpp"
#include "network/protocol/entry.hpp"
#include "network/protocol/removal_record.hpp"

#include <tbb/concurrent_hash_map.h>
#include <tbb/concurrent_queue.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace kel::kernel {

using error_code = boost::system::error_code;

inline bool is_expired(std::uint64_t expiry, std::uint64_t now) noexcept {
    return expiry != 0 && now != 0 && now >= expiry;
}

inline bool is_unexpired_removal(const network::entry_metadata& metadata, std::uint64_t now) noexcept {
    return network::is_removal(metadata) && !is_expired(metadata.expiry, now);
}

namespace detail {

// Equal length and equal bytes; a missing buffer is empty.
inline bool same_bytes(const shared_buffer& a, const shared_buffer& b) noexcept {
    const std::uint64_t na = a ? a->size() : 0;
    const std::uint64_t nb = b ? b->size() : 0;
    return na == nb && (na == 0 || std::memcmp(a->data(), b->data(), na) == 0);
}

}  // namespace detail

// A content and its compression mark (network::is_compressed): a content
// marked compressed is never equal to the same bytes unmarked.
struct marked_content {
    shared_buffer bytes;
    bool compressed = false;
};

namespace detail {

inline bool same_content(const network::entry_record& entry, const marked_content& other) noexcept {
    return network::is_compressed(entry.metadata) == other.compressed && same_bytes(entry.content, other.bytes);
}

}  // namespace detail

// How long a removal record outlives its removal: a copy of the entry older
// than the removal that turns up later (a node back on the store it left)
// is refused until then (on a transient node, unless the record is
// forgotten earlier, above).
constexpr std::chrono::hours removal_retention{24};
constexpr std::uint64_t removal_retention_micros =
    std::chrono::duration_cast<std::chrono::microseconds>(removal_retention).count();

// Whether a version this node holds still stands at `now` where versions
// are compared: until it expires; an expired entry then as the removal
// record its expiry leaves, for that record's retention, unless it replaced
// nothing.
inline bool stands_at(const network::entry_metadata& held, std::uint64_t now) noexcept {
    if (!is_expired(held.expiry, now)) return true;
    if (network::is_removal(held) || network::replaced_nothing(held)) return false;
    return !is_expired(network::make_expiry_metadata(held, removal_retention_micros).expiry, now);
}

// What a held version stands for at `now` (stands_at), into `out`: itself,
// or the record of its expiry. False when it stands for nothing.
inline bool standing_version(const network::entry_metadata& held, std::uint64_t now, network::entry_metadata& out) {
    if (!stands_at(held, now)) return false;
    out = is_expired(held.expiry, now) ? network::make_expiry_metadata(held, removal_retention_micros) : held;
    return true;
}

// What a removal record costs in memory beside its alias, as the limits
// count it: its element in the entry table, its place in the record index
// and, on a transient node, in the key order (bench/removal_bench measures
// it: 352 to 357 bytes with 20-byte aliases, 1,340 with 1,000-byte ones).
constexpr std::uint64_t removal_record_overhead = 336;

inline std::uint64_t removal_record_cost(const shared_buffer& alias) noexcept {
    return removal_record_overhead + (alias != nullptr ? alias->size() : 0);
}

// Bits of cache::put's flags.
namespace put_flags {
constexpr std::uint64_t update = 1;        // replace an existing entry, keep its alias
constexpr std::uint64_t not_resident = 2;  // store without keeping the content in memory
// An entry copied from a peer, metadata as it stands: the full entry check
// (alias hash included) applies, and a local entry at least as new (by
// xmin.time) is kept. Weighed on the node's clock without a statement time:
// an expired copy as the record of its expiry, an expired local entry too.
// With `update`.
constexpr std::uint64_t copy = 4;
// An update's copy from the node that ran the update, which may have written
// over a version this node never held: the version it leaves never counts
// as having replaced nothing here, so its expiry leaves a record.
constexpr std::uint64_t update_copy = 8;
}  // namespace put_flags

struct resident_figures {
    std::uint64_t count = 0;
    std::uint64_t size = 0;  // bytes
};

struct cache_statistics {
    std::uint64_t resident_count = 0;
    std::uint64_t resident_size = 0;
    std::uint32_t entries = 0;  // removal records not included
    std::uint64_t persisted_bytes = 0;
    std::uint64_t removal_records = 0;
    std::uint64_t removal_record_bytes = 0;  // at removal_record_cost each
};

template <typename P>
class cache : public service<cache<P>> {
public:
    using table = tbb::concurrent_hash_map<id, network::entry_record, id_hash>;
    using reader = typename table::const_accessor;
    using writer = typename table::accessor;
    using read_guard = std::shared_lock<reader_writer_lock>;
    using write_guard = std::unique_lock<reader_writer_lock>;

    // REQUIRES: the arguments outlive the cache.
    cache(const config::configuration& configuration, P& persistence, prefix_tree& aliases)
        : service<cache<P>>("cache"), configuration_(configuration), persistence_(persistence), aliases_(aliases) {}
    ~cache() { this->stop(); }

    const config::limiter& limits() const noexcept { return configuration_.global.limiter; }
    P& persistence() noexcept { return persistence_; }

    // Any thread: a start that is opening the store ends within one slice
    // of its compaction or a few thousand records of its count
    // (P::abandon_open), one that is loading the stored keys within a few
    // thousand keys, stopping the persistence again; either fails with
    // operation_aborted. One that has not begun yet fails at its first look.
    // A load that ends, or the cache's stop, forgets the request.
    void abandon_load() noexcept {
        load_abandoned_ = true;
        persistence_.abandon_open();
    }

    // The statements take the cache lock themselves (as reader; remove_all
    // and evict_all as writer). REQUIRES: the calling thread holds
    // no cache lock (a put's hold that went on without it does not count).
    // `now` is the statement's time.

    // Reading statements (cache_reading.hpp). find, find_metadata and
    // find_range include removal records; find_next and find_previous skip
    // them.
    error_code find(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded);
    error_code find_next(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded);
    error_code find_previous(const id& key, std::uint64_t now, network::entry_record& out, bool& loaded);
    error_code find_metadata(const id& key, std::uint64_t now, network::entry_metadata& out);
    // The entries of `range` that still stand at `now` (stands_at: an
    // expired entry as the record of its expiry), ascending, at most `limit` of them
    // (the first ones from the range's beginning around the ring), into
    // `out`. Walks the store's key order in slices, each under the cache
    // lock as reader, so that no statement waits for the whole walk. A walk
    // the store cannot finish returns the store's error and leaves `out`
    // empty: a part of a range is never taken for the whole.
    error_code find_range(const chord::interval& range, std::uint64_t now, std::vector<id>& out,
                          std::size_t limit = std::numeric_limits<std::size_t>::max());
    // The same listing a part at a time, for a caller that need not hold
    // the whole range: `visit` is given each part (ascending, at most `most`
    // keys, each key once, the parts around the ring from the range's
    // beginning) without the cache lock held, and ends the listing by
    // returning false. A walk the store cannot finish returns the store's
    // error after the parts it gave.
    using range_part_visitor = std::function<bool(const std::vector<id>& part)>;
    error_code find_range_in_parts(const chord::interval& range, std::uint64_t now, std::size_t most,
                                   const range_part_visitor& visit);

    // Writing statements (cache_writing.hpp). put's flags are put_flags; a
    // transient cache keeps every content it stores, whatever they say.
    //
    // With `deferred`, a persistent cache may let put return success before
    // its store write is done, so that the caller goes on: *deferred then
    // becomes the put's result, set once memory has followed the write, or
    // the store's error when it failed (memory then unchanged). Until then
    // the put holds its entry and the cache lock as if it still ran. A put
    // that ends before it returns leaves *deferred null.
    error_code put(const id& key, std::uint64_t now, network::entry_record entry, std::uint64_t flags,
                   std::shared_ptr<deferred_outcome>* deferred = nullptr);
    // The new content's mark replaces the entry's; `previous` (`content` of
    // find_remove) comes out with the entry's mark. compare_and_swap swaps
    // only when the comparand and its mark equal the entry's.
    error_code find_update(const id& key, std::uint64_t now, std::uint64_t expiry, const marked_content& content,
                           marked_content& previous, bool& loaded);
    error_code compare_and_swap(const id& key, std::uint64_t now, std::uint64_t expiry,
                                const marked_content& content, const marked_content& comparand,
                                marked_content& previous, bool& loaded);
    error_code find_remove(const id& key, std::uint64_t now, marked_content& content, bool& loaded);
    error_code expires_at(const id& key, std::uint64_t now, std::uint64_t expiry);

    // Removal statements (cache_removal.hpp).
    error_code remove(const id& key, std::uint64_t now);
    // Removes only when the comparand and its mark equal the entry's;
    // `loaded` tells that the comparison read the content from the store.
    error_code remove_if(const id& key, std::uint64_t now, const marked_content& comparand, bool& loaded);
    error_code remove_all();
    // Removes the entry only while its metadata equals `moved`, the version
    // handed to a peer: kernel error 3 (conflict) when it changed since.
    error_code remove_unchanged(const id& key, const network::entry_metadata& moved);

    // Eviction primitives (cache_eviction.hpp). evict_next pops the oldest
    // resident identifier; kernel error 1 when the queue is empty.
    error_code evict_next(std::uint64_t now, std::uint64_t& size);
    error_code evict_entry(const id& key, std::uint64_t now, std::uint64_t& size);
    void evict_all(std::uint64_t& count, std::uint64_t& bytes);

    // Looks `key` up and removes it when it is expired at `now`; kernel error
    // 1 when absent. Takes the cache lock as reader.
    error_code expire_if_due(const id& key, std::uint64_t now, bool& removed);

    // Gauges: sums of the per-thread slots under the cache lock as reader; a
    // sum that wrapped below zero logs the underflow warning and reads 0.
    std::uint64_t resident_count() const { return resident().count; }
    std::uint64_t resident_size() const { return resident().size; }
    resident_figures resident() const {
        read_guard lock(lock_);
        return {statistics::clamp_decrement("cache, resident count", resident_count_.sum()),
                statistics::clamp_decrement("cache, resident size", resident_size_.sum())};
    }
    std::uint64_t last_update() const {
        read_guard lock(lock_);
        return statistics::clamp_decrement("cache, last update", last_update_.maximum());
    }
    cache_statistics statistics() const;

    // The identifiers queued for eviction, leftovers of dropped contents included.
    std::uint64_t eviction_queue_length() const noexcept { return eviction_queue_.length(); }
    // Once contents dropped other than by eviction have left more than a few
    // identifiers behind, half the queue or more, takes out the identifiers
    // of contents no longer resident and all but the latest push of the
    // others. Takes the cache lock as reader and one
    // element at a time. REQUIRES: the calling thread holds no cache lock.
    void drop_stale_queue_entries();

    // The expiry of every entry that has one, kept with the entries: the
    // statement runner takes the expired ones out early. Removal records
    // are not in it.
    expiry_index& expiries() noexcept { return expiries_; }

    // The removal records kept in memory: as many as the entry limit allows
    // entries, and no more bytes, at removal_record_cost, than the byte
    // limit allows contents.
    record_index::bounds removal_record_bounds() const noexcept {
        return {limits().max_in_entries_count, limits().max_bytes};
    }
    // Forgets up to `most` removal records expired at `now`, from memory
    // and the store, takes up to `most` records pushed out by the bounds
    // out of memory and, once one of the records a persistent store alone
    // holds may be expired, walks the next forget_batch keys of the store
    // for them; returns how many went. Takes the cache lock as reader and
    // one element at a time. REQUIRES: the calling thread holds no cache
    // lock.
    std::uint64_t forget_removal_records(std::uint64_t now, std::size_t most = forget_batch);
    // Enough to keep up with the records a statement adds, few enough to
    // keep a statement short.
    static constexpr std::size_t forget_batch = 64;
    // For work off the clients' path, which may add any number of records.
    static constexpr std::size_t forget_all = std::numeric_limits<std::size_t>::max();

private:
    friend class service<cache<P>>;

    error_code on_start();
    void on_stop();

    // Fills the table from the persistence's keys, metadata only, then the
    // alias index with prefix_tree::load; operation_aborted, the memory
    // cleared again, once abandon_load() was called.
    // REQUIRES: lock_ held as writer.
    error_code index_from_persistence();

    // REQUIRES (all below): lock_ held as reader or writer.
    // Reads the content of an element held as writer whose content is null.
    error_code load_content(const id& key, network::entry_record& entry);
    // Holds `key` as writer with its content resident (a removal record's
    // stays null).
    error_code lookup_write(const id& key, writer& hold, bool& loaded);
    // lookup_write, kernel error 1 (nothing held) for a removal record.
    error_code lookup_live(const id& key, writer& hold, bool& loaded);
    // Holds `key` as reader with its content resident (a removal record's
    // stays null), after removing it when expired at `now` (kernel error 1
    // then).
    error_code lookup_read(const id& key, std::uint64_t now, reader& hold, bool& loaded);
    // When the held entry is expired at `now`, retakes it as writer and
    // removes it, setting `removed`; the hold is released then. Otherwise
    // leaves the hold as it is.
    template <typename Hold>
    error_code expire_entry(const id& key, std::uint64_t now, Hold& hold, bool& removed);
    // put's steps: begin_put runs the checks that need the entry and leaves
    // `stores` false when the put has ended with its result; after the
    // store write, finish_put changes memory (end_put) or, when the store
    // refused the write, takes out the element begin_put inserted, and
    // returns the put's result.
    struct held_put;
    error_code begin_put(held_put& put, std::uint64_t now, bool& stores);
    error_code finish_put(held_put& put, const error_code& stored);
    void end_put(held_put& put);
    // put with `deferred`, on a persistent cache.
    error_code put_deferred(const id& key, std::uint64_t now, network::entry_record entry, std::uint64_t flags,
                            std::shared_ptr<deferred_outcome>& deferred);
    // Removes the stored records, then the element; on failure nothing
    // changes and the hold stays.
    error_code remove_entry(const id& key, writer& hold);
    // Replaces the held entry with its removal record, stamped `now` (the
    // current time when 0); on failure nothing changes.
    error_code record_removal(const id& key, writer& hold, std::uint64_t now);
    // Replaces the held entry (or record) with the removal record `record`;
    // on failure nothing changes.
    error_code leave_record(const id& key, writer& hold, network::entry_metadata record);
    // Takes out the held version, expired at `now`: an entry leaves the
    // record of its expiry (none when it replaced nothing, unless
    // `record_always`), a record leaves nothing. On failure nothing changes.
    error_code leave_expired(const id& key, writer& hold, std::uint64_t now, bool record_always);
    // A remove or find_remove that found no live entry: leaves a record of
    // the removal, stamped `now`, unless an unexpired one is there already,
    // and answers kernel error 1; the store's error when it refused the
    // record. REQUIRES: no hold of `key`.
    error_code remove_absent(const id& key, std::uint64_t now);
    // The metadata a persistent store keeps of `key` that memory lacks (a
    // removal record); false when there is none, always on a transient node.
    bool stored_metadata(const id& key, network::entry_metadata& out);

    // A content that replaces a resident one keeps its place in the queue.
    void make_resident(const id& key, network::entry_record& entry, shared_buffer content) {
        const bool queued = entry.content != nullptr;
        drop_resident(entry);
        resident_count_.add(1);
        resident_size_.add(content->size());
        entry.content = std::move(content);
        if (!queued) eviction_queue_.push(key);
    }
    void drop_resident(network::entry_record& entry) {
        if (entry.content == nullptr) return;
        resident_count_.subtract(1);
        resident_size_.subtract(entry.content->size());
        entry.content.reset();
    }
    // Takes the alias of an entry that leaves, or becomes a removal record,
    // out of the alias index; a removal record's alias is not in it.
    void unindex(const network::entry_metadata& metadata) {
        if (!network::is_removal(metadata)) aliases_.on_remove(metadata.alias);
    }
    // Keeps an element in the index of its kind, from whether it was a
    // removal record and what it is now (null: it leaves). Records pushed
    // out by a new one wait in pushed_out_.
    void reindex(const id& key, bool was_record, const network::entry_metadata* metadata) {
        const bool is_record = metadata != nullptr && network::is_removal(*metadata);
        if (!is_record) {
            if (was_record) records_.erase(key);
            if (!was_record || metadata != nullptr) expiries_.set_expiry(key, metadata != nullptr ? metadata->expiry : 0);
            return;
        }
        if (!was_record) expiries_.set_expiry(key, 0);
        std::vector<record_index::pushed_out> pushed;
        records_.add(key, metadata->expiry, removal_record_cost(metadata->alias), removal_record_bounds(), pushed);
        for (const record_index::pushed_out& record : pushed) pushed_out_.push(record);
    }
    // Takes a record pushed out of the record index out of memory, unless
    // it has been replaced since; true when it went. A persistent node
    // keeps it in the store.
    bool forget_pushed_out(const record_index::pushed_out& record);
    // The removal record of `key` that a persistent node keeps in the store
    // alone, unexpired at `now`, into `out`; false when there is none.
    bool stored_removal(const id& key, std::uint64_t now, network::entry_metadata& out);
    // On a persistent node whose store alone holds a record expired at
    // `now`: walks the next forget_batch keys of the store and deletes the
    // expired records among those memory does not hold; returns how many
    // went. Nothing when another thread walks.
    std::uint64_t sweep_stored_records(std::uint64_t now);
    // Deletes the removal record of `key` the store alone keeps when it is
    // expired at `now`; true when it went. REQUIRES: the walk's turn, and
    // a hold of the key's element.
    bool delete_stored_record(const id& key, std::uint64_t now);
    // Empties the table, the queue and the per-thread slots.
    // REQUIRES: lock_ held as writer.
    void clear_memory();

    static constexpr std::size_t range_slice = 4096;  // keys per hold of the cache lock in find_range
    static constexpr std::uint64_t load_check_interval = 4096;  // keys between two looks at an abandoned load

    const config::configuration& configuration_;
    P& persistence_;
    prefix_tree& aliases_;

    mutable reader_writer_lock lock_;
    table entries_;
    eviction_queue eviction_queue_;  // identifiers made resident, oldest first
    expiry_index expiries_;  // of the entries
    record_index records_;   // of the removal records in memory: one element each
    tbb::concurrent_queue<record_index::pushed_out> pushed_out_;  // out of records_, still in memory
    stored_record_sweep stored_records_;  // those a persistent store alone holds
    statistics::slotted_counter resident_count_;
    statistics::slotted_counter resident_size_;
    statistics::slotted_maximum last_update_;
    std::atomic<bool> load_abandoned_{false};
};

}  // namespace kel::kernel

#include "kernel/cache_core.hpp"
#include "kernel/cache_eviction.hpp"
#include "kernel/cache_reading.hpp"
#include "kernel/cache_removal.hpp"
#include "kernel/cache_writing.hpp"
