/*
 * Opens LevelDB stores and reads them from first key to last. open_store builds an opened_store
 * whose view, when there is one, also settles the LevelDB options; walk_store hands that store's
 * records to a visitor; count_entries joins the two and sets removals against contents. Failures
 * come back as null or false.
 */
#include "tool/store.hpp"

#include "core/log/log.hpp"
#include "network/protocol/backup_mark.hpp"
#include "network/protocol/entry_layout.hpp"
#include "network/protocol/removal_record.hpp"

#include <leveldb/env.h>
#include <leveldb/options.h>

#include <algorithm>
#include <cstdarg>

namespace kel::tool {
namespace {

class discarding_logger final : public leveldb::Logger {
public:
    void Logv(const char*, std::va_list) override {}
};

leveldb::Options store_options(const opened_store& store) {
    leveldb::Options options;
    // The view doubles as the mode: open_store sets it only for an existing store, so it has to be
    // in place before the options are made.
    options.create_if_missing = !store.view;
    if (store.view) {
        options.paranoid_checks = true;
        options.info_log = dropped_diagnostics();
        options.env = store.view->environment();
    }
    return options;
}

}  // namespace

leveldb::Logger* dropped_diagnostics() {
    static discarding_logger quiet;
    // LevelDB does not take ownership of a logger passed in its options, so one static object can
    // serve every open.
    return &quiet;
}

std::unique_ptr<opened_store> open_store(const std::string& directory, open_mode mode) {
    auto store = std::make_unique<opened_store>();
    store->directory = directory;
    const char* failure = mode == open_mode::create ? "cannot create %s: %s" : "cannot open %s: %s";
    if (mode == open_mode::existing) {
        // Tested before the open, since part of a copy may well open without an error.
        if (persistence::is_unfinished_backup(directory)) {
            log::log(log::log_level::error, boost::format("cannot open %s: it holds an unfinished backup (see %s)") %
                                                directory % persistence::unfinished_backup_mark);
            return nullptr;
        }
        leveldb::Status status;
        store->view = store_view::take(directory, status);
        if (!store->view) {
            log::log(log::log_level::error, boost::format(failure) % directory % status.ToString());
            return nullptr;
        }
    }
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(store_options(*store), directory, &db);
    if (!status.ok()) {
        log::log(log::log_level::error, boost::format(failure) % directory % status.ToString());
        return nullptr;
    }
    // A failed open leaves `db` null, so the returns above have nothing to close.
    store->db.reset(db);
    return store;
}

bool walk_store(const opened_store& store, const record_visitor& visit) {
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    // One pass over the whole store would only push other blocks out.
    options.fill_cache = false;
    // Local to this function, so the iterator is gone before the caller can close the database, as
    // LevelDB requires.
    const std::unique_ptr<leveldb::Iterator> records(store.db->NewIterator(options));
    for (records->SeekToFirst(); records->Valid(); records->Next()) {
        if (!visit(records->key(), records->value())) return false;
    }
    // An iterator stops at a read error just as at the end; only its status
    // tells them apart.
    const leveldb::Status status = records->status();
    if (status.ok()) return true;
    log::log(log::log_level::error, boost::format("cannot read %s: %s") % store.directory % status.ToString());
    return false;
}

bool is_removal_metadata(const leveldb::Slice& value) {
    network::entry_metadata metadata;
    // decode_metadata returns true on failure, hence the negation; `metadata` is looked at only
    // once it has been filled.
    return !persistence::decode_metadata(value.data(), value.size(), metadata) && network::is_removal(metadata);
}

bool count_entries(const std::string& directory, std::uint64_t& entries) {
    const std::unique_ptr<opened_store> store = open_store(directory);
    if (!store) return false;
    // Each entry has a content record; removal records are stored as
    // entries (an empty content) but stand for none.
    std::uint64_t contents = 0;
    std::uint64_t removals = 0;
    const auto count = [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        // The key's length alone tells the two kinds of record apart.
        if (persistence::is_content_key(key.size())) {
            ++contents;
        } else if (is_removal_metadata(value)) {
            ++removals;
        }
        return true;
    };
    if (!walk_store(*store, count)) return false;
    // 10 contents and 3 removals give 7. The minimum keeps the unsigned subtraction from wrapping:
    // 2 contents and 3 removals give 0. `entries` is written only on success.
    entries = contents - std::min(removals, contents);
    return true;
}

}  // namespace kel::tool
