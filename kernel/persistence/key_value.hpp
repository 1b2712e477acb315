// kel::persistence::key_value, the LevelDB persistence policy: every entry of
// a persistent node as the two records of entry_layout.hpp, in a LevelDB
// database under the depot's root.
//
// The kernel's components are templates over a policy; key_value and none
// (none.hpp) have the same interface, and `persistent` tells them apart at
// compile time.
//
// Life cycle (service "key value persistence"): closed when built; run() opens
// the store, counts its entries, removes the expired removal records and the
// expired entries that leave none (network::replaced_nothing) and compacts
// it;
// stop() closes it; purge() destroys and reopens it. A failed open, count or
// purge leaves the store closed, and while it is closed every operation below
// fails with persistence error 5 (I/O error) without touching LevelDB. A
// directory with the mark of an unfinished backup (backup_mark.hpp) is
// refused untouched, with unfinished_backup_error() (status.hpp).
//
// Concurrency: store, store_async, store_metadata, read_*, remove, keys,
// next_key, previous_key and for_each_metadata may run on any number of
// threads at once (LevelDB orders the writes, in the groups of
// write_groups.hpp); a write of store_async still in flight counts as such
// an operation. run, stop and purge replace the database handle.
// REQUIRES: they run while no other operation can reach the store (the
// cache holds its lock as writer, or the node does not serve yet).
//
// Ordering: a statement writes the store first and changes memory only when
// the write succeeded, so that a restart never brings back an older entry;
// a change of metadata alone (expires_at, a refreshed expiry) goes through
// store_metadata.
//
// Counters: stored_count and stored_bytes are per-thread slots, changed by
// the thread that stores, writes or removes (for store_async, also the
// thread told of the write); the growth of a store counts from its check on,
// and goes again if its write fails. They are rebuilt at every open and
// reset by stop and purge.
#pragma once

#include "config/configuration.hpp"
#include "core/buffer.hpp"
#include "core/id.hpp"
#include "core/service.hpp"
#include "kernel/persistence/disk_limit.hpp"
#include "kernel/persistence/write_groups.hpp"
#include "kernel/thread_slots.hpp"
#include "network/protocol/entry.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace leveldb {
class Cache;
class DB;
class Env;
class FilterPolicy;
class WriteBatch;
}  // namespace leveldb

namespace kel::persistence {

using error_code = boost::system::error_code;

class key_value : public service<key_value> {
public:
    static constexpr bool persistent = true;
    static constexpr const char* gauge_name = "key value persistence size";

    // Reads `depot` (root, sync, max_bytes) at every call. LevelDB runs on
    // `env` when given (tests make its files fail), else on its default.
    // REQUIRES: `depot` and `env` outlive this object.
    explicit key_value(const config::depot& depot, leveldb::Env* env = nullptr);
    ~key_value();

    // Writes both records of the entry in one batch (synchronously when the
    // depot's `sync` is set): both are written or neither. `replaced` is the
    // metadata of the entry this one replaces in the store, or null for a new
    // entry: only the growth counts against the disk limit, and nothing is
    // read back (the cache holds the metadata of every stored entry). A
    // growth that would bring the stored bytes to max_bytes or beyond is
    // refused with generic error 28 and nothing is written. A null content is
    // generic error 22 (the entry checks refuse it earlier).
    // REQUIRES: record.metadata.size is the content's length.
    error_code store(const id& key, const network::entry_record& record, const network::entry_metadata* replaced);

    // Called once with the outcome of store_async.
    using stored_callback = std::function<void(const error_code&)>;

    // store without waiting for the write: `stored` runs once with what
    // store would have returned, before store_async returns when the store
    // refuses the write or the depot syncs, else on the thread that writes
    // the batch's group (write_groups::write_async). REQUIRES: as store, and
    // what write_async requires of `stored`.
    void store_async(const id& key, const network::entry_record& record, const network::entry_metadata* replaced,
                     stored_callback stored) noexcept;

    // Rewrites the metadata record alone (a changed expiry, for instance),
    // synchronously when `sync` is set. The size must not change.
    // REQUIRES: the entry is stored.
    error_code store_metadata(const id& key, const network::entry_metadata& metadata);

    // The content record as a new buffer. Persistence error 1 when there is
    // none (logged at debug level), generic 12 when memory runs out (`out`
    // untouched on failure).
    error_code read_content(const id& key, shared_buffer& out);

    // The metadata record, decoded; errors as read_content, or the decoder's.
    error_code read_metadata(const id& key, network::entry_metadata& out);
    // read_metadata for a key that is often absent: no log line when it is.
    error_code lookup_metadata(const id& key, network::entry_metadata& out);

    // Deletes both records in one batch. `removed` is the metadata of the
    // stored entry (the cache holds it), so nothing is read back: the
    // counters drop by one entry of removed.size.
    // REQUIRES: the entry is stored.
    error_code remove(const id& key, const network::entry_metadata& removed);

    // Every stored identifier (content records), in key order; or
    // operation_aborted, with those listed so far, once `abandoned` (when
    // given) is found set: it is looked at every walk_check_interval records.
    error_code keys(std::deque<id>& out, const std::atomic<bool>* abandoned = nullptr);

    // The least stored identifier above `key` (next_key) or the greatest below
    // it (previous_key); persistence error 1 when there is none.
    error_code next_key(const id& key, id& out);
    error_code previous_key(const id& key, id& out);
    // Visits the stored entries at or above `first`, ascending, at most
    // `limit`, until `visit` returns false: one walk of the store, which
    // never fills the block cache. `visit` is given the entry's identifier
    // and a reader that decodes the metadata record the walk stands on, as
    // the walk saw it, with no second look-up.
    using metadata_reader = std::function<error_code(network::entry_metadata& out)>;
    using entry_visitor = std::function<bool(const id& key, const metadata_reader& read_metadata)>;
    error_code walk_from(const id& first, std::size_t limit, const entry_visitor& visit);

    // Calls `visit` for every metadata record in key order. A record that
    // cannot be decoded is logged ("corrupted metadata at key %x: %s") and
    // skipped. The walk never fills the block cache; `verify_checksums` makes
    // LevelDB check every block it reads. Returns the walk's final status,
    // or operation_aborted once `abandoned` (when given) is found set: it is
    // looked at every walk_check_interval records.
    using metadata_visitor = std::function<void(const id& key, network::entry_metadata& metadata)>;
    error_code for_each_metadata(bool verify_checksums, const metadata_visitor& visit,
                                 const std::atomic<bool>* abandoned = nullptr);
    static constexpr std::uint64_t walk_check_interval = 4096;

    // Any thread: a run() that is opening the store, counting its entries
    // or compacting it, ends at its next look (every walk_check_interval
    // records of the count, before each slice of the compaction:
    // sliced_compaction.hpp), logs "the opening of the store in %s was
    // abandoned" and fails with operation_aborted, the store closed; one
    // that has not begun yet fails at its first look. The run that ends,
    // or stop(), forgets the request.
    void abandon_open() noexcept { open_abandoned_ = true; }

    // Closes, destroys and reopens the store empty. When the destroy fails the
    // store stays closed and its error is returned.
    error_code purge();

    // Number of stored entries and the sum of their sizes ("key value
    // persistence size"), over all threads; an underflow reads 0.
    std::uint64_t stored_count() const;
    std::uint64_t stored_bytes() const;

    // REQUIRES: no concurrent run, stop or purge.
    bool is_open() const noexcept { return db_ != nullptr; }

private:
    friend class service<key_value>;
    error_code on_start();
    void on_stop();

    // Opens, counts and compacts the store; the count and the compaction
    // end with operation_aborted once `abandoned` (when given) is set.
    error_code open(const std::atomic<bool>* abandoned);
    error_code open_abandoned(const std::string& root);
    void close();
    error_code count_entries(const std::atomic<bool>* abandoned);
    // Checks the disk limit and fills `batch` with the records store
    // writes; errors as store. The growth counts among the stored bytes at
    // once, so that the writes still in flight count against the limit;
    // settle_store, told whether the write failed, gives it back or counts
    // the new entry.
    error_code prepare_store(const id& key, const network::entry_record& record,
                             const network::entry_metadata* replaced, leveldb::WriteBatch& batch,
                             std::int64_t& growth);
    void settle_store(bool replaces, std::int64_t growth, const error_code& written);
    error_code write_batch(const id& key, const void* content, std::size_t content_size,
                           const network::entry_metadata& metadata, bool with_content);
    static error_code fill_batch(const id& key, const void* content, std::size_t content_size,
                                 const network::entry_metadata& metadata, bool with_content,
                                 leveldb::WriteBatch& batch);
    error_code write(leveldb::WriteBatch& batch);
    error_code read_record(const id& key, bool metadata, std::string& value, bool log_absence = true);
    error_code decode_stored_metadata(const id& key, network::entry_metadata& out, bool log_absence);
    error_code neighbour_key(const id& key, bool forward, id& out);

    const config::depot& depot_;
    leveldb::Env* const env_;  // null: LevelDB's default
    std::unique_ptr<const leveldb::FilterPolicy> filter_policy_;
    std::unique_ptr<leveldb::Cache> block_cache_;
    std::unique_ptr<leveldb::DB> db_;  // null while closed
    write_groups write_groups_;
    statistics::slotted_counter stored_count_;
    statistics::slotted_counter stored_bytes_;
    disk_limit disk_limit_;
    std::atomic<bool> open_abandoned_{false};
};

}  // namespace kel::persistence
