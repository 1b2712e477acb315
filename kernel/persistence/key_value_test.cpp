/*
 * Drives the LevelDB store, and the transient policy `none`, through their public calls, and
 * checks what they return, count, log and leave on disk. The tests share a fixture with its own
 * directory and a log capture. Some plant or read records with LevelDB itself; as a database can
 * be open only once, the store and the raw handle take turns in separate scopes. Error codes
 * convert to true on failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "kernel/persistence/key_value.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/sys/clock.hpp"
#include "network/protocol/entry_layout.hpp"
#include "kernel/persistence/none.hpp"
#include "kernel/testing/entries.hpp"
#include "kernel/testing/log_hook_env.hpp"
#include "network/protocol/records.hpp"
#include "network/protocol/testing/bytes.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kel::persistence {
namespace {

using kel::testing::make_entry;
using kel::testing::text_of;
using log::log_level;

const boost::system::error_code not_found = make_error_code(persistence_error::not_found);
// The one answer expected from the operations on records while the store is closed.
const boost::system::error_code closed = make_error_code(persistence_error::io_error);

template <std::size_t N>
std::string key_text(const std::array<std::uint8_t, N>& key) {
    // Built from iterators, so zero bytes inside the key are kept and the length is that of the
    // array.
    return std::string(key.begin(), key.end());
}

// Gives the bytes of a valid metadata record, so that a test can plant one without going through
// the store.
std::string encoded(const network::entry_metadata& metadata) {
    buffer<scalable_allocator> bytes;
    EXPECT_FALSE(serialization::marshal_entry_metadata(metadata, bytes));
    return std::string(bytes.begin(), bytes.end());
}

class key_value_test : public ::testing::Test {
protected:
    // Only names the `db` directory and does not create it: LevelDB makes it at the first open,
    // and the transient test relies on its absence.
    key_value_test() { depot.root = directory.path() / "db"; }

    // Every record of the store, read with LevelDB itself.
    // REQUIRES: the policy is stopped.
    std::map<std::string, std::string> raw_records() {
        std::map<std::string, std::string> records;
        std::unique_ptr<leveldb::DB> db = open_raw();
        // Declared after `db` and therefore destroyed before it, as LevelDB requires of its
        // iterators.
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) records[it->key().ToString()] = it->value().ToString();
        return records;
    }

    // Stores an entry under each alias, the alias its content.
    static void store_each(key_value& store, std::initializer_list<const char*> aliases) {
        for (const char* alias : aliases) {
            const auto entry = make_entry(alias, alias);
            // A failed ASSERT leaves this helper but not the test that called it, so the alias is
            // printed to show where the storing ended.
            ASSERT_FALSE(store.store(entry.key, entry.record, nullptr)) << alias;
        }
    }

    std::unique_ptr<leveldb::DB> open_raw() {
        leveldb::Options options;
        // The start test plants its records before any store has run, so the database may have to
        // be made here.
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(leveldb::DB::Open(options, depot.root.string(), &db).ok());
        return std::unique_ptr<leveldb::DB>(db);
    }

    kel::testing::log_capture capture;
    kel::testing::scoped_test_directory directory;
    config::depot depot;
};

// Pins the format on disk: an entry gives two records under the two derived keys, with the content
// stored as it is and the metadata compared byte for byte.
TEST_F(key_value_test, store_writes_the_two_records_in_the_shared_layout) {
    auto entry = make_entry("abc", "hello", 0, 300);
    entry.record.metadata.xmin.aux = 1;
    {
        key_value store(depot);
        ASSERT_FALSE(store.run());
        EXPECT_TRUE(capture.contains(log_level::info, (boost::format("opening LevelDB %d.%d in %s") %
                                                       leveldb::kMajorVersion % leveldb::kMinorVersion %
                                                       depot.root.string()).str()));
        EXPECT_TRUE(capture.contains(log_level::info, "database size is not limited on disk"));
        ASSERT_FALSE(store.store(entry.key, entry.record, nullptr));
    }
    const auto records = raw_records();
    // Exactly two also means that the store adds no records of its own to the database.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(key_text(make_content_key(entry.key))), "hello");
    const std::string value = records.at(key_text(make_metadata_key(entry.key)));
    EXPECT_EQ(kel::testing::to_hex(kel::testing::bytes(value.begin(), value.end())),
              "05 00 04 61 62 63 00 00 AC 02 01 00 00");
}

// Each row plants up to two raw records, one start runs over them all, and the row then says what
// must be left. Of the eight rows, five have metadata that decodes and are counted; one of these
// is removed, which leaves 4 entries and 20 bytes.
TEST_F(key_value_test, start_counts_the_store_and_removes_expired_entries) {
    struct record_case {
        const char* alias;
        bool content;
        bool metadata;
        const char* metadata_hex;  // nullptr: the entry's own encoded metadata
        std::uint64_t expiry;
        bool kept;     // its records are still on disk after the start
        bool counted;  // part of the entries the start counted
        bool replaced_nothing = false;  // network::replaced_nothing
    };
    // Ahead of the clock, so this row must survive the start although it carries an expiry.
    const std::uint64_t future = sys::high_resolution_now() + 3600'000'000ull;
    const record_case cases[] = {
        {"live", true, true, nullptr, 0, true, true},
        {"live until later", true, true, nullptr, future, true, true},
        {"expired, replaced nothing", true, true, nullptr, 1, false, true, true},
        // The cache turns it into the record of its expiry.
        {"expired, replaced something", true, true, nullptr, 1, true, true},
        {"empty metadata", true, true, "", 0, true, false},
        {"truncated metadata", true, true, "05 00 04 61", 0, true, false},
        {"content without metadata", true, false, nullptr, 0, true, false},
        {"metadata without content", false, true, nullptr, 0, true, true},
    };
    {
        // The scope closes the raw handle, without which the store below could not open the same
        // directory.
        auto db = open_raw();
        for (const auto& c : cases) {
            auto entry = make_entry(c.alias, "12345", c.expiry);
            // Set before the metadata is encoded, so that the mark is part of the planted record
            // and the start can read it.
            network::set_replaced_nothing(entry.record.metadata, c.replaced_nothing);
            leveldb::WriteBatch batch;
            if (c.content) batch.Put(key_text(make_content_key(entry.key)), "12345");
            if (c.metadata) {
                const auto raw = kel::testing::from_hex(c.metadata_hex ? c.metadata_hex : "");
                // Tests the pointer and not the text: null plants the entry's own encoding,
                // anything else is planted as written in the row.
                const std::string value =
                    c.metadata_hex ? std::string(raw.begin(), raw.end()) : encoded(entry.record.metadata);
                batch.Put(key_text(make_metadata_key(entry.key)), value);
            }
            ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
        }
    }
    // Drops what was logged while planting, so that the lines checked below come from the start.
    capture.clear();
    std::uint64_t counted = 0;
    {
        key_value store(depot);
        ASSERT_FALSE(store.run());
        // Adds 1 for each row that is both counted and kept, four in all: the expired row that
        // replaced nothing is counted first and then removed.
        for (const auto& c : cases) counted += c.counted && c.kept;
        EXPECT_EQ(store.stored_count(), counted);
        EXPECT_EQ(store.stored_bytes(), 5 * counted);
        // Logged between the walk and the removals, so it still says 5 entries and 25 bytes where
        // stored_count() now gives 4.
        EXPECT_TRUE(capture.contains(log_level::debug, "counted 5 entries in the store for 25.0 B bytes"));
        EXPECT_TRUE(capture.contains(log_level::info, "removed 1 expired entries"));
        EXPECT_TRUE(capture.contains(log_level::error, (boost::format("corrupted metadata at key %x: %s") %
                                                        kel::testing::id_of("empty metadata") %
                                                        make_error_code(boost::system::errc::invalid_argument).message())
                                                           .str()));
    }
    // The store has been destroyed at the end of its scope, which frees the directory for the raw
    // handle.
    const auto records = raw_records();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        const id key = kel::testing::id_of(c.alias);
        const bool has_content = records.count(key_text(make_content_key(key))) != 0;
        const bool has_metadata = records.count(key_text(make_metadata_key(key))) != 0;
        // Compares with what was planted: a record that cannot be decoded, or a content without
        // metadata, has to stay on disk and gain no partner.
        EXPECT_EQ(has_content, c.kept && c.content);
        EXPECT_EQ(has_metadata, c.kept && c.metadata);
    }
}

TEST_F(key_value_test, writes_and_removals_keep_the_counters) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    const auto a = make_entry("a", "12345");
    const auto a_smaller = make_entry("a", "123");
    const auto b = make_entry("b", "");
    ASSERT_FALSE(store.store(a.key, a.record, nullptr));
    // Given the metadata of the first version, the store counts a growth of 3 - 5 = -2 bytes and
    // no new entry.
    ASSERT_FALSE(store.store(a_smaller.key, a_smaller.record, &a.record.metadata));
    EXPECT_EQ(store.stored_count(), 1u);
    EXPECT_EQ(store.stored_bytes(), 3u);

    // An empty content is an entry too.
    ASSERT_FALSE(store.store(b.key, b.record, nullptr));
    EXPECT_EQ(store.stored_count(), 2u);
    shared_buffer content;
    ASSERT_FALSE(store.read_content(b.key, content));
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->empty());

    ASSERT_FALSE(store.read_content(a.key, content));
    EXPECT_EQ(text_of(content), "123");
    network::entry_metadata metadata;
    ASSERT_FALSE(store.read_metadata(a.key, metadata));
    EXPECT_EQ(metadata.size, 3u);
    // The length of 2 takes in the zero byte that ends the literal: the stored alias carries its
    // terminator.
    EXPECT_EQ(text_of(metadata.alias), std::string("a", 2));

    // A removal counts the metadata the caller holds for the stored entry.
    ASSERT_FALSE(store.remove(a.key, a_smaller.record.metadata));
    // What is left is `b`, an entry of 0 bytes, so the two counters part here: one entry, no
    // bytes.
    EXPECT_EQ(store.stored_count(), 1u);
    EXPECT_EQ(store.stored_bytes(), 0u);
    // Both reads must miss, which shows that the removal took the content and the metadata
    // together.
    EXPECT_EQ(store.read_content(a.key, content), not_found);
    EXPECT_EQ(store.read_metadata(a.key, metadata), not_found);

    ASSERT_FALSE(store.remove(b.key, b.record.metadata));
    EXPECT_EQ(store.stored_count(), 0u);
    EXPECT_EQ(store.stored_bytes(), 0u);
}

// Writes on one thread and removals on another meet in the totals.
TEST_F(key_value_test, counters_sum_over_the_threads_that_changed_them) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    constexpr int per_thread = 200;
    const auto entry_of = [](int writer, int i) {
        // Writer and index make each alias distinct, so no store replaces another and each one has
        // to add an entry.
        return make_entry("t" + std::to_string(writer) + "-" + std::to_string(i), "1234");
    };
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // `writer` is captured by value, because the loop changes it while the threads run.
        writers.emplace_back([&, writer] {
            for (int i = 0; i < per_thread; ++i) {
                const auto entry = entry_of(writer, i);
                EXPECT_FALSE(store.store(entry.key, entry.record, nullptr));
            }
        });
    }
    // Joined before the removals begin, since remove() requires that its entry is stored.
    for (auto& t : writers) t.join();
    // A thread that stored nothing does the removing, so its own share of the counters falls below
    // zero and only the sum over the threads can be right.
    std::thread remover([&] {
        for (int i = 0; i < per_thread; ++i) {
            const auto entry = entry_of(0, i);
            EXPECT_FALSE(store.remove(entry.key, entry.record.metadata));
        }
    });
    remover.join();
    // Four writers store 800 entries and 200 are removed, which leaves 600 entries of 4 bytes, or
    // 2,400 bytes.
    EXPECT_EQ(store.stored_count(), 3u * per_thread);
    EXPECT_EQ(store.stored_bytes(), 4u * 3u * per_thread);
}

TEST_F(key_value_test, a_changed_expiry_reaches_the_disk) {
    auto entry = make_entry("expiring", "content");
    {
        key_value store(depot);
        ASSERT_FALSE(store.run());
        ASSERT_FALSE(store.store(entry.key, entry.record, nullptr));
        entry.record.metadata.expiry = 1;  // long past
        // Rewrites the metadata alone. The scope then closes the store, so the value read below
        // has to come from disk.
        ASSERT_FALSE(store.store_metadata(entry.key, entry.record.metadata));
    }
    // Expired, it is kept for the cache to leave the record of its expiry.
    key_value store(depot);
    ASSERT_FALSE(store.run());
    network::entry_metadata stored;
    ASSERT_FALSE(store.read_metadata(entry.key, stored));
    EXPECT_EQ(stored.expiry, 1u);
}

// Reaching the limit is already too much: with 4 bytes stored under a limit of 10, an entry of 6
// would make exactly 10 and is refused, while one of 5 makes 9 and passes.
TEST_F(key_value_test, disk_limit_refuses_the_store_that_reaches_it) {
    depot.max_bytes = 10;
    key_value store(depot);
    ASSERT_FALSE(store.run());
    EXPECT_TRUE(capture.contains(log_level::info, "database maximum size on disk is limited to 10.0 B"));
    const auto four = make_entry("four", "1234");
    const auto six = make_entry("six", "123456");
    const auto five = make_entry("five", "12345");
    ASSERT_FALSE(store.store(four.key, four.record, nullptr));

    EXPECT_EQ(store.store(six.key, six.record, nullptr), make_error_code(boost::system::errc::no_space_on_device));
    EXPECT_TRUE(capture.contains(log_level::error, (boost::format("cannot store entry %x for 6.0 B: disk usage is 4.0 B/10.0 B") %
                                                    six.key).str()));
    shared_buffer content;
    // A refused store must leave neither a record nor a reservation, so the total below is still
    // 4.
    EXPECT_EQ(store.read_content(six.key, content), not_found);
    EXPECT_EQ(store.stored_bytes(), 4u);

    ASSERT_FALSE(store.store(five.key, five.record, nullptr));
    // 9 of 10 bytes is 90%, where the store succeeds but a warning is logged.
    EXPECT_TRUE(capture.contains(log_level::warning,
                                 "approaching persistent storage limit: disk usage is 9.0 B/10.0 B (90.00%)"));
    // Shrinking an entry is always allowed, even at the limit.
    const auto five_smaller = make_entry("five", "1");
    // The replaced metadata makes the growth 1 - 5 = -4, so the total goes from 9 to 5.
    EXPECT_FALSE(store.store(five_smaller.key, five_smaller.record, &five.record.metadata));
    EXPECT_EQ(store.stored_bytes(), 5u);
}

// A write that LevelDB fails, waited for or told later: its caller hears
// the failure, nothing of it is read back, and the room it reserved under
// the disk limit is given back, so the next store of that size still fits.
TEST_F(key_value_test, a_failed_write_is_reported_and_gives_back_its_reservation) {
    depot.max_bytes = 1000;
    // Atomic because the write of store_async may run on another thread than the one that flips
    // the switch.
    std::atomic<bool> failing{false};
    kel::testing::log_hook_env env([&failing] {
        return failing ? leveldb::Status::IOError("the disk went away") : leveldb::Status::OK();
    });
    // The environment is declared before the store, which keeps a pointer to it, and so outlives
    // it.
    key_value store(depot, &env);
    ASSERT_FALSE(store.run());
    const auto kept = make_entry("kept", "1234");
    ASSERT_FALSE(store.store(kept.key, kept.record, nullptr));
    const auto big = make_entry("big", std::string(600, 'b'));
    // The same write both ways: one returns the error, the other hears it in a callback. Both end
    // as an error code, so one loop can check them alike.
    const std::function<error_code()> writes[] = {
        [&] { return store.store(big.key, big.record, nullptr); },
        [&] {
            std::promise<error_code> told;
            store.store_async(big.key, big.record, nullptr, [&told](const error_code& e) { told.set_value(e); });
            // Waits for the callback, which refers to the local promise and so must have run
            // before the lambda returns.
            return told.get_future().get();
        },
    };
    // The second pass needs the first to have given its room back: with 600 bytes still reserved,
    // another 600 would be refused by the limit of 1000 before any write was tried.
    for (const auto& write : writes) {
        failing = true;
        EXPECT_TRUE(write());
        // Switched off before the read, so that the miss below comes from the failed write and not
        // from a failing environment.
        failing = false;
        shared_buffer content;
        EXPECT_EQ(store.read_content(big.key, content), not_found);
        EXPECT_EQ(store.stored_count(), 1u);
        EXPECT_EQ(store.stored_bytes(), 4u);
    }
    // 4 + 600 = 604 stays under 1000. A reservation left over from either failed write would bring
    // the sum to 1204 and have this store refused.
    EXPECT_FALSE(store.store(big.key, big.record, nullptr));
    EXPECT_EQ(store.stored_bytes(), 604u);
}

TEST_F(key_value_test, failed_purge_leaves_a_closed_store_that_refuses_every_operation) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    const auto entry = make_entry("kept", "12345");
    ASSERT_FALSE(store.store(entry.key, entry.record, nullptr));

    // A directory named like a log file cannot be unlinked, so the destroy fails.
    const auto blocker = depot.root / "999999.log";
    boost::filesystem::create_directory(blocker);
    const auto purge = store.purge();
    ASSERT_TRUE(purge);
    EXPECT_EQ(purge.category(), persistence_category());
    EXPECT_TRUE(capture.contains(log_level::error,
                                 "could not remove all the entries from LevelDB: " + purge.message()));
    // purge() closes the store before the destroy, and returns without reopening it when the
    // destroy fails.
    EXPECT_FALSE(store.is_open());

    shared_buffer content;
    network::entry_metadata metadata;
    std::deque<id> keys;
    id neighbour;
    // From here on each call must return the closed error and not touch the null database handle,
    // the writes as well as the reads and the walks.
    EXPECT_EQ(store.store(entry.key, entry.record, nullptr), closed);
    EXPECT_EQ(store.store_metadata(entry.key, entry.record.metadata), closed);
    EXPECT_EQ(store.read_content(entry.key, content), closed);
    EXPECT_EQ(store.read_metadata(entry.key, metadata), closed);
    EXPECT_EQ(store.remove(entry.key, entry.record.metadata), closed);
    EXPECT_EQ(store.keys(keys), closed);
    EXPECT_EQ(store.next_key(entry.key, neighbour), closed);
    EXPECT_EQ(store.previous_key(entry.key, neighbour), closed);
    EXPECT_EQ(store.for_each_metadata(false, [](const id&, network::entry_metadata&) {}), closed);

    // A later start opens the store again.
    store.stop();
    boost::filesystem::remove(blocker);
    ASSERT_FALSE(store.run());
    // The failed destroy may have deleted some files already, so the entry is stored afresh and
    // nothing is expected of its earlier copy.
    EXPECT_FALSE(store.store(entry.key, entry.record, nullptr));
    EXPECT_FALSE(store.read_content(entry.key, content));
}

TEST_F(key_value_test, purge_empties_and_reopens_the_store) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    store_each(store, {"one", "two"});
    ASSERT_FALSE(store.purge());
    EXPECT_TRUE(capture.contains(log_level::warning, "removed all the entries from LevelDB as requested"));
    // Unlike stop(), a successful purge ends with an open store, whose count ran over an empty
    // database.
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.stored_count(), 0u);
    std::deque<id> keys;
    ASSERT_FALSE(store.keys(keys));
    EXPECT_TRUE(keys.empty());
}

// Three entries make far fewer records than the interval between two looks, so the listing can
// stop only if it looks at the very first record.
TEST_F(key_value_test, a_key_listing_looks_at_its_abandon_before_the_first_key) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    store_each(store, {"l1", "l2", "l3"});
    std::deque<id> keys;
    const std::atomic<bool> abandoned{true};
    EXPECT_EQ(store.keys(keys, &abandoned), boost::system::error_code(boost::asio::error::operation_aborted));
    EXPECT_TRUE(keys.empty());
    const std::atomic<bool> kept{false};
    // A flag that is given but not set must change nothing: the walk runs to its end and lists all
    // three keys.
    EXPECT_FALSE(store.keys(keys, &kept));
    EXPECT_EQ(keys.size(), 3u);
}

TEST_F(key_value_test, neighbour_keys_skip_metadata_records) {
    key_value store(depot);
    ASSERT_FALSE(store.run());
    store_each(store, {"n1", "n2", "n3"});
    std::deque<id> keys;
    ASSERT_FALSE(store.keys(keys));
    ASSERT_EQ(keys.size(), 3u);
    // The search for a neighbour compares identifiers while LevelDB walks the bytes of the keys,
    // so it works only if both give the same order.
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // One step outside the stored range on either side, to ask for the neighbours of keys that are
    // not stored themselves.
    const id below = keys[0] - id{1, 0, 0, 0};
    const id above = keys[2] + id{1, 0, 0, 0};

    struct neighbour_case {
        const char* name;
        bool forward;
        id from;
        boost::system::error_code expected;
        id found;
    };
    // The rows cover both directions from a stored key, from beyond the ends and at the ends. For
    // "previous above the last" the seek finds nothing, so the walk starts at the last record, a
    // metadata record, which it must skip to reach keys[2].
    const neighbour_case cases[] = {
        {"next of a stored key", true, keys[0], {}, keys[1]},
        {"next below the first", true, below, {}, keys[0]},
        {"next of the last", true, keys[2], not_found, {}},
        {"previous of a stored key", false, keys[2], {}, keys[1]},
        {"previous above the last", false, above, {}, keys[2]},
        {"previous of the first", false, keys[0], not_found, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        id out;
        EXPECT_EQ(c.forward ? store.next_key(c.from, out) : store.previous_key(c.from, out), c.expected);
        // `out` means something only when a neighbour was found, so the rows that expect not_found
        // leave it unchecked.
        if (!c.expected) {
            EXPECT_EQ(out, c.found);
        }
    }
}

TEST_F(key_value_test, transient_policy_leaves_the_depot_untouched) {
    none store(depot);
    ASSERT_FALSE(store.run());
    EXPECT_TRUE(capture.contains(log_level::info, "node running in transient mode: persistence disabled"));
    const auto entry = make_entry("transient", "12345");
    // The transient policy accepts the store and keeps nothing: the read and the neighbour search
    // that follow give not_found, while the removal succeeds.
    EXPECT_FALSE(store.store(entry.key, entry.record, nullptr));
    shared_buffer content;
    id neighbour;
    EXPECT_EQ(store.read_content(entry.key, content), not_found);
    EXPECT_EQ(store.next_key(entry.key, neighbour), not_found);
    EXPECT_FALSE(store.remove(entry.key, entry.record.metadata));
    EXPECT_FALSE(store.purge());
    store.stop();
    // Checked after a full life cycle, purge included: none of these calls may have created the
    // directory.
    EXPECT_FALSE(boost::filesystem::exists(depot.root));
}

}  // namespace
}  // namespace kel::persistence
