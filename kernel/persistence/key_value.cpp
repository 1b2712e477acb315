/*
 * Keeps each entry of a node as two LevelDB records, content and metadata, and running totals of
 * entries and bytes beside them. Opening refuses an unfinished backup, rebuilds the totals from
 * the metadata records, removes some expired entries and compacts; a failure or an abandon on the
 * way leaves the database handle null, and the operations on records test that handle before they
 * use it. A store checks the disk limit, reserves its growth in the totals, writes one batch and
 * then settles the reservation. Reads fetch a single record or walk an iterator, where the length
 * of a key tells the two kinds of record apart.
 */
#include "kernel/persistence/key_value.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"
#include "core/text_format.hpp"
#include "network/protocol/backup_mark.hpp"
#include "network/protocol/entry_layout.hpp"
#include "kernel/persistence/sliced_compaction.hpp"
#include "kernel/persistence/status.hpp"
#include "network/protocol/records.hpp"
#include "network/protocol/removal_record.hpp"

#include <boost/asio/error.hpp>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <utility>
#include <vector>

namespace kel::persistence {

namespace {

// Comes to 104,857,600 bytes. The counting, listing and range walks read with fill_cache off, so
// that one pass over the store does not push out the blocks that single reads have gathered here.
constexpr std::size_t block_cache_bytes = 100 * 1024 * 1024;
// Ten bits per key give a false positive rate of about 1%, so that a look-up of an absent key
// seldom has to read a data block.
constexpr int bloom_bits_per_key = 10;
constexpr std::uint64_t ticks_per_second = 10'000'000;

using log::log;
using log::log_level;

// A Slice points at the bytes and owns nothing. Passing one made from a temporary key is fine
// within a single call: the temporary lives to the end of the full expression, and Put and Delete
// copy what they are given.
leveldb::Slice slice_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

template <std::size_t N>
leveldb::Slice slice_of(const std::array<std::uint8_t, N>& key) {
    return slice_of(key.data(), N);
}

// The pointer lasts no longer than the slice's bytes. For the key of an iterator that is until the
// iterator moves, so the walks turn it into an id at once.
const std::uint8_t* bytes_of(const leveldb::Slice& slice) {
    return reinterpret_cast<const std::uint8_t*>(slice.data());
}

std::string size_text(std::uint64_t value) { return text::format_size(value, "B", 1024.0); }

// Every operation on a closed store (never opened, stopped, or left closed
// by a failed purge) fails with this instead of reaching a null database.
error_code store_closed() { return make_error_code(persistence_error::io_error); }

// An expiry of 0 means the entry does not expire, and a clock reading of 0 expires nothing. The
// boundary counts as expired: with now = 500, an expiry of 500 is expired and one of 501 is not.
bool is_expired(std::uint64_t expiry, std::uint64_t now) { return expiry != 0 && now != 0 && expiry <= now; }

// Whether a walk of the store, at its record `walked` (counted up here),
// finds `abandoned` set: looked at every walk_check_interval records.
bool walk_abandoned(const std::atomic<bool>* abandoned, std::uint64_t& walked) {
    // The order of the tests matters: without a flag the counter stays put, and with one the flag
    // is loaded at records 0, 4096, 8192 and so on. Because the count goes up after the
    // comparison, a flag already set ends the walk before its first record.
    return abandoned != nullptr && walked++ % key_value::walk_check_interval == 0 && abandoned->load();
}

}  // namespace

key_value::key_value(const config::depot& depot, leveldb::Env* env)
    : service<key_value>("key value persistence"), depot_(depot), env_(env) {}

key_value::~key_value() {
    // Stopping belongs in this destructor: by the time the base class's destructor runs, the
    // database handle and the counters are already destroyed.
    stop();
    close();
}

error_code key_value::on_start() {
    // The flag is not cleared before the open, so a request made ahead of the start is still there
    // at the first look.
    const error_code opened = open(&open_abandoned_);
    // An abandon that comes later is the cache's to answer, at its load.
    open_abandoned_ = false;
    return opened;
}

void key_value::on_stop() {
    // A request left set here would end the next run at its first look.
    open_abandoned_ = false;
    close();
}

error_code key_value::open(const std::atomic<bool>* abandoned) {
    // An open store is left as it is, without a second count. This also guarantees that the filter
    // policy and the cache replaced below are not in use by a database.
    if (db_) return {};
    const std::string root = depot_.root.string();
    // A copy that a backup left unfinished lacks records at random: a node
    // on it would answer "not found" for entries its ring holds.
    if (is_unfinished_backup(root)) {
        log(log_level::error, boost::format("cannot open LevelDB in %s: it holds an unfinished backup (see %s)") %
                                  root % unfinished_backup_mark);
        return unfinished_backup_error();
    }

    // LevelDB takes the policy and the cache as raw pointers and does not delete them, so the
    // members own them for as long as db_ may use them.
    filter_policy_.reset(leveldb::NewBloomFilterPolicy(bloom_bits_per_key));
    block_cache_.reset(leveldb::NewLRUCache(block_cache_bytes));
    leveldb::Options options;
    // Lets a first start work on a root that holds no database yet, and lets purge() reopen after
    // it has destroyed the old one.
    options.create_if_missing = true;
    options.compression = leveldb::kNoCompression;
    options.filter_policy = filter_policy_.get();
    options.block_cache = block_cache_.get();
    if (env_ != nullptr) options.env = env_;

    log(log_level::info, boost::format("opening LevelDB %d.%d in %s") % leveldb::kMajorVersion %
                             leveldb::kMinorVersion % root);
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, root, &db);
    if (!status.ok()) {
        log(log_level::error, boost::format("cannot open LevelDB in %s: %s") % root % status.ToString());
        return open_failure_to_error(status);
    }
    // db_ owns the database from here on, which makes the store count as open. Each failure below
    // therefore has to reset it before returning.
    db_.reset(db);

    if (const auto ec = count_entries(abandoned)) {
        db_.reset();
        // An abandon was asked for, so it gets an info line and its own error instead of the panic
        // line kept for a count that failed.
        if (ec == boost::asio::error::operation_aborted) return open_abandoned(root);
        log(log_level::panic, boost::format("could not count the store's entries in %s: %s") % root % ec.message());
        return ec;
    }

    log(log_level::info, boost::format("compacting database, this may take some time"));
    // Runs after the count, so that the deletions of expired entries are already in the database
    // when it is compacted. Any true result is taken as an abandon.
    if (compact_in_slices(*db_, abandoned)) {
        db_.reset();
        return open_abandoned(root);
    }
    log(log_level::info,
        boost::format("LevelDB %d.%d (c) LevelDB authors layer initialized with %u entries for a total of %s in %s") %
            leveldb::kMajorVersion % leveldb::kMinorVersion % stored_count_.sum() %
            size_text(stored_bytes_.sum()) % root);
    if (depot_.max_bytes == 0) {
        log(log_level::info, boost::format("database size is not limited on disk"));
    } else {
        log(log_level::info,
            boost::format("database maximum size on disk is limited to %s") % size_text(depot_.max_bytes));
    }
    return {};
}

// The common end of an abandoned count and an abandoned compaction. Both callers reset db_ first,
// so the store is already closed when the run fails.
error_code key_value::open_abandoned(const std::string& root) {
    log(log_level::info, boost::format("the opening of the store in %s was abandoned") % root);
    return boost::asio::error::operation_aborted;
}

// May run on a closed store, as when the destructor follows a stop: the resets then change
// nothing, and was_open keeps the log line for a real closing.
void key_value::close() {
    // The database uses the filter policy and the block cache: it goes first.
    const bool was_open = db_ != nullptr;
    db_.reset();
    filter_policy_.reset();
    block_cache_.reset();
    // The totals describe an open store; count_entries builds them again from the records at the
    // next open.
    stored_count_.reset();
    stored_bytes_.reset();
    if (was_open) {
        log(log_level::debug, boost::format("LevelDB %d.%d (c) LevelDB authors layer uninitialized") %
                                  leveldb::kMajorVersion % leveldb::kMinorVersion);
    }
}

// Rebuilds both totals from the metadata records, then removes the expired entries gathered on the
// way. With five entries of 5 bytes, one of them expired and removable, the walk reaches 5 entries
// and 25 bytes and the removal leaves 4 and 20.
error_code key_value::count_entries(const std::atomic<bool>* abandoned) {
    stored_count_.reset();
    stored_bytes_.reset();
    // Read once, so that the whole walk judges expiry against the same moment.
    const std::uint64_t now = sys::high_resolution_now();
    std::vector<std::pair<id, network::entry_metadata>> expired;
    // Checksums are verified here: a block that fails the check shows in the walk's final status,
    // and open() then refuses to go on.
    const auto walk = for_each_metadata(true, [&](const id& key, network::entry_metadata& metadata) {
        // An expired entry that leaves a record is the cache's to turn into it.
        const bool leaves_nothing = network::is_removal(metadata) || network::replaced_nothing(metadata);
        if (leaves_nothing && is_expired(metadata.expiry, now)) expired.emplace_back(key, metadata);
        // Entries about to be removed are counted too, because remove() takes one entry and its
        // size back out of the totals.
        stored_count_.add(1);
        stored_bytes_.add(metadata.size);
    }, abandoned);
    // An abandoned walk removes nothing, and the expired entries wait for the next open. Other
    // errors of the walk still let the removals run and are returned at the end.
    if (walk == boost::asio::error::operation_aborted) return walk;
    log(log_level::debug, boost::format("counted %u entries in the store for %s bytes") % stored_count_.sum() %
                              size_text(stored_bytes_.sum()));

    std::uint64_t removed = 0;
    for (const auto& [key, metadata] : expired) {
        // A failed removal does not fail the open: remove() changes the totals only after its
        // write succeeded, so the entry stays both stored and counted.
        if (const auto ec = remove(key, metadata)) {
            log(log_level::error, boost::format("could not remove expired entry %x: %s") % key % ec.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) log(log_level::info, boost::format("removed %u expired entries") % removed);
    return walk;
}

// The iterator reads the store as it was when the iterator was made, so writes that land during
// the walk do not show in it.
error_code key_value::for_each_metadata(bool verify_checksums, const metadata_visitor& visit,
                                        const std::atomic<bool>* abandoned) {
    if (!db_) return store_closed();
    leveldb::ReadOptions options;
    options.verify_checksums = verify_checksums;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    // Counts records of both kinds. With two records per entry, the flag is looked at about every
    // 2,048 entries.
    std::uint64_t walked = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (walk_abandoned(abandoned, walked)) return boost::asio::error::operation_aborted;
        const leveldb::Slice record_key = it->key();
        // Content records, and keys too short to name an entry, are not metadata.
        if (record_key.size() <= content_key_size) continue;
        const id key = key_to_id(bytes_of(record_key));
        network::entry_metadata metadata;
        const leveldb::Slice value = it->value();
        // An entry skipped here is missing from the totals at start, although its records stay on
        // disk.
        if (const auto ec = decode_metadata(value.data(), value.size(), metadata)) {
            log(log_level::error, boost::format("corrupted metadata at key %x: %s") % key % ec.message());
            continue;
        }
        visit(key, metadata);
    }
    // Valid() turns false on a read error as well as at the end, and only the status tells the two
    // apart.
    return status_to_error(it->status());
}

// On an error nothing has been reserved and there is nothing to settle. After a success the caller
// owes one settle_store() with the same growth, whatever becomes of the write.
error_code key_value::prepare_store(const id& key, const network::entry_record& record,
                                    const network::entry_metadata* replaced, leveldb::WriteBatch& batch,
                                    std::int64_t& growth) {
    if (!db_) return store_closed();
    if (!record.content) return make_error_code(boost::system::errc::invalid_argument);
    const network::entry_metadata& metadata = record.metadata;
    // A replaced entry only grows the store by the difference of the sizes.
    const std::uint64_t old_size = replaced != nullptr ? replaced->size : 0;
    // The subtraction is unsigned and wraps when the entry shrinks: 3 - 5 gives 2^64 - 2, which
    // the cast reads as -2. Adding it to the total as unsigned wraps back, so 5 stored bytes
    // become 3.
    growth = static_cast<std::int64_t>(metadata.size - old_size);
    if (auto ec = disk_limit_.check(key, growth, stored_bytes(), depot_.max_bytes, sys::utc_now() / ticks_per_second)) {
        return ec;
    }
    const auto& content = *record.content;
    if (auto ec = fill_batch(key, content.data(), content.size(), metadata, true, batch)) return ec;
    // Comes after the steps that can refuse the store, so that an error return leaves the totals
    // alone.
    stored_bytes_.add(static_cast<std::uint64_t>(growth));
    return {};
}

// Takes the reservation back when the write failed and counts an entry when it was new; a
// replacement that succeeded needs neither. With 4 bytes stored, a new entry of 600 makes the
// total 604 during its write and 4 again if the write fails.
void key_value::settle_store(bool replaces, std::int64_t growth, const error_code& written) {
    if (written) {
        stored_bytes_.subtract(static_cast<std::uint64_t>(growth));
    } else if (!replaces) {
        stored_count_.add(1);
    }
}

error_code key_value::store(const id& key, const network::entry_record& record,
                            const network::entry_metadata* replaced) {
    leveldb::WriteBatch batch;
    std::int64_t growth = 0;
    if (auto ec = prepare_store(key, record, replaced, batch, growth)) return ec;
    const error_code written = write(batch);
    settle_store(replaced != nullptr, growth, written);
    return written;
}

// A depot that syncs stores on this thread, and a refused store is also answered here, both
// through the last line. A queued write returns early and is answered by its callback instead.
// That split is what makes `stored` run once.
void key_value::store_async(const id& key, const network::entry_record& record,
                            const network::entry_metadata* replaced, stored_callback stored) noexcept {
    // What the write needs until it is told.
    struct pending {
        leveldb::WriteBatch batch;
        std::int64_t growth = 0;
        bool replaces = false;
        stored_callback stored;
    };
    // Shared with the callback, whose copy keeps the batch and the caller's function alive after
    // store_async has returned.
    std::shared_ptr<pending> queued;
    bool prepared = false;  // its growth counts among the stored bytes
    bool handed = false;    // `stored` is in `queued`
    error_code outcome;
    try {
        if (depot_.sync) {
            // A synced write waits for its fsync whatever its caller does.
            outcome = store(key, record, replaced);
        } else {
            queued = std::make_shared<pending>();
            queued->replaces = replaced != nullptr;
            outcome = prepare_store(key, record, replaced, queued->batch, queued->growth);
            // Recorded right after the reservation, so that running out of memory in a later step
            // knows to give the growth back.
            prepared = !outcome;
            if (prepared) {
                write_groups::written_callback written = [this, queued](const leveldb::Status& status) {
                    const error_code ec = status_to_error(status);
                    // Settled before the caller is told, so the totals it reads from its callback
                    // already reflect the outcome.
                    settle_store(queued->replaces, queued->growth, ec);
                    queued->stored(ec);
                };
                // Moved only after `written` is built, since building it may allocate and throw.
                // From here `handed` tells the catch block where to find the function.
                queued->stored = std::move(stored);
                handed = true;
                write_groups_.write_async(*db_, queued->batch, std::move(written));
                // Must not fall through to the last line: `stored` has been moved away, and the
                // callback now answers for the write.
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        // Nothing was queued, so nothing was written.
        outcome = out_of_memory_error();
        // `outcome` holds an error here, so this takes the growth back and counts no entry.
        if (prepared) settle_store(queued->replaces, queued->growth, outcome);
        if (handed) stored = std::move(queued->stored);
    }
    stored(outcome);
}

error_code key_value::store_metadata(const id& key, const network::entry_metadata& metadata) {
    if (!db_) return store_closed();
    // The null content is not read, as with_content is false. The totals are not touched either:
    // with a changed size, a later remove() would subtract another number of bytes than was added.
    return write_batch(key, nullptr, 0, metadata, false);
}

error_code key_value::write_batch(const id& key, const void* content, std::size_t content_size,
                                  const network::entry_metadata& metadata, bool with_content) {
    leveldb::WriteBatch batch;
    if (auto ec = fill_batch(key, content, content_size, metadata, with_content, batch)) return ec;
    return write(batch);
}

error_code key_value::fill_batch(const id& key, const void* content, std::size_t content_size,
                                 const network::entry_metadata& metadata, bool with_content,
                                 leveldb::WriteBatch& batch) {
    // The encoded metadata reaches this code inside the callback, so the batch is filled there.
    // Put copies the bytes, and the batch keeps no pointer into the encoder's buffer.
    return serialization::store_entry_metadata(metadata, [&](const std::uint8_t* data, std::size_t size) {
        // Content first, then metadata: one batch, so both land or neither.
        if (with_content) {
            batch.Put(slice_of(make_content_key(key)),
                      leveldb::Slice(static_cast<const char*>(content), content_size));
        }
        batch.Put(slice_of(make_metadata_key(key)), slice_of(data, size));
        return error_code{};
    });
}

// Uses db_ without a test: the paths that lead here have already returned store_closed() for a
// null handle.
error_code key_value::write(leveldb::WriteBatch& batch) {
    return status_to_error(write_groups_.write(*db_, depot_.sync, batch));
}

error_code key_value::read_record(const id& key, bool metadata, std::string& value, bool log_absence) {
    if (!db_) return store_closed();
    const leveldb::Status status =
        metadata ? db_->Get(leveldb::ReadOptions(), slice_of(make_metadata_key(key)), &value)
                 : db_->Get(leveldb::ReadOptions(), slice_of(make_content_key(key)), &value);
    // Absence is an ordinary answer, logged at debug level and only on request. Any other failure
    // is logged as an error whatever log_absence says.
    if (status.IsNotFound()) {
        if (log_absence) log(log_level::debug, boost::format("entry %x not found in the LevelDB database") % key);
    } else if (!status.ok()) {
        log(log_level::error, boost::format("cannot find entry %x: %s") % key % status.ToString());
    }
    return status_to_error(status);
}

error_code key_value::read_content(const id& key, shared_buffer& out) {
    std::string value;
    if (auto ec = read_record(key, false, value)) return ec;
    const auto* first = reinterpret_cast<const std::uint8_t*>(value.data());
    error_code ec;
    // Copies the value out of LevelDB's string. An empty content gives a buffer of length 0, not a
    // null one, so it stays distinct from an absent entry.
    shared_buffer content = make_buffer_in_one_block(first, first + value.size(), ec);
    if (ec) return ec;
    out = std::move(content);
    return {};
}

error_code key_value::read_metadata(const id& key, network::entry_metadata& out) {
    return decode_stored_metadata(key, out, true);
}

error_code key_value::lookup_metadata(const id& key, network::entry_metadata& out) {
    return decode_stored_metadata(key, out, false);
}

error_code key_value::decode_stored_metadata(const id& key, network::entry_metadata& out, bool log_absence) {
    std::string value;
    if (auto ec = read_record(key, true, value, log_absence)) return ec;
    // Decoded into a local first, so that a record which fails part of the way leaves `out` as it
    // was.
    network::entry_metadata metadata;
    if (auto ec = decode_metadata(value.data(), value.size(), metadata)) return ec;
    out = std::move(metadata);
    return {};
}

error_code key_value::remove(const id& key, const network::entry_metadata& removed) {
    if (!db_) return store_closed();
    leveldb::WriteBatch batch;
    batch.Delete(slice_of(make_content_key(key)));
    batch.Delete(slice_of(make_metadata_key(key)));
    // LevelDB reports success for deleting a key that is absent, so this test does not notice a
    // missing entry and the totals would drop all the same. Hence the rule that the entry is
    // stored.
    if (auto ec = write(batch)) return ec;
    stored_count_.subtract(1);
    stored_bytes_.subtract(removed.size);
    return {};
}

error_code key_value::keys(std::deque<id>& out, const std::atomic<bool>* abandoned) {
    // Emptied before the closed test, so a caller does not keep an old list when the call fails.
    out.clear();
    if (!db_) return store_closed();
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    std::uint64_t walked = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (walk_abandoned(abandoned, walked)) return boost::asio::error::operation_aborted;
        // Goes by content records, where the count at start goes by metadata records: a content
        // without metadata is listed here but is not part of stored_count.
        if (is_content_key(it->key().size())) out.push_back(key_to_id(bytes_of(it->key())));
    }
    return status_to_error(it->status());
}

error_code key_value::walk_from(const id& first, std::size_t limit, const entry_visitor& visit) {
    if (!db_) return store_closed();
    leveldb::ReadOptions options;
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
    // An entry's metadata record follows its content record: the walk
    // stops on the metadata records.
    std::size_t taken = 0;
    // Seeks the content key of `first`, which sorts before its metadata key, so `first` itself is
    // visited if stored. A limit of 0 visits nothing.
    for (it->Seek(slice_of(make_content_key(first))); it->Valid() && taken < limit; it->Next()) {
        if (it->key().size() <= content_key_size) continue;
        ++taken;
        const id key = key_to_id(bytes_of(it->key()));
        // Decodes nothing until the visitor calls it. It refers to the iterator where it stands,
        // so it must not be kept beyond the visit.
        const metadata_reader read_metadata = [&it](network::entry_metadata& out) {
            const leveldb::Slice value = it->value();
            return decode_metadata(value.data(), value.size(), out);
        };
        if (!visit(key, read_metadata)) break;
    }
    return status_to_error(it->status());
}

error_code key_value::next_key(const id& key, id& out) { return neighbour_key(key, true, out); }

error_code key_value::previous_key(const id& key, id& out) { return neighbour_key(key, false, out); }

error_code key_value::neighbour_key(const id& key, bool forward, id& out) {
    if (!db_) return store_closed();
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    // Lands on the first record at or above `key`, which need not be stored. Going back from n3
    // with n1, n2 and n3 stored, it lands on n3's content, which is not below n3, then skips n2's
    // metadata and returns n2.
    it->Seek(slice_of(make_content_key(key)));
    // With no record at or above `key`, the seek leaves the iterator invalid, yet the greatest
    // identifier may still lie below: the walk back then starts at the last record.
    if (!forward && !it->Valid()) it->SeekToLast();
    for (; it->Valid(); forward ? it->Next() : it->Prev()) {
        if (!is_content_key(it->key().size())) continue;
        const id found = key_to_id(bytes_of(it->key()));
        if (forward ? key < found : found < key) {
            out = found;
            return {};
        }
    }
    // A read error also ends the loop, and must not pass for an absent neighbour.
    if (const auto ec = status_to_error(it->status())) return ec;
    return make_error_code(persistence_error::not_found);
}

error_code key_value::purge() {
    // LevelDB locks the directory of an open database, and DestroyDB needs that lock, so the
    // handle has to go first.
    close();
    const leveldb::Status status = leveldb::DestroyDB(depot_.root.string(), leveldb::Options());
    if (!status.ok()) {
        const auto ec = status_to_error(status);
        log(log_level::error, boost::format("could not remove all the entries from LevelDB: %s") % ec.message());
        return ec;
    }
    log(log_level::warning, boost::format("removed all the entries from LevelDB as requested"));
    // The null flag makes this open deaf to abandon_open(), which speaks to run() alone.
    return open(nullptr);
}

// An entry stored on one thread and removed on another leaves the second thread's share below
// zero, so only the sum has a meaning.
std::uint64_t key_value::stored_count() const {
    return statistics::clamp_decrement("key value persistence count", stored_count_.sum());
}

std::uint64_t key_value::stored_bytes() const {
    return statistics::clamp_decrement(gauge_name, stored_bytes_.sum());
}

}  // namespace kel::persistence
