// A node's LevelDB store as the tool reads it: opened without a node,
// walked record by record in key order.
//
// Failures are logged at level error, naming the store's directory, so the
// operations only pick their exit code.
#pragma once

#include "tool/store_view.hpp"

#include <leveldb/db.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kel::tool {

// `existing` refuses a directory without a store; `create` makes one there
// when it has none, and keeps the records of an existing one.
enum class open_mode { existing, create };

// A store as the tool opened it.
struct opened_store {
    std::string directory;  // as the user named it
    // Null for a store opened to be written; else what `db` reads through.
    std::unique_ptr<store_view> view;
    // Declared last, so that it is closed before its view goes.
    std::unique_ptr<leveldb::DB> db;
};

// Opens the store in `directory`. Logs "cannot open %s: %s" (existing) or
// "cannot create %s: %s" (create) and returns null on failure; a store held
// by a running node is refused by its lock, and an existing one that an
// unfinished backup left (unfinished_backup.hpp) is refused as well.
//
// An existing store is only read: it is opened through a view of its files
// (see store_view.hpp), so that whatever LevelDB writes while it opens and
// reads (a new log, table or MANIFEST, a rewritten CURRENT) never reaches
// the store or any other directory, whether the tool goes on or refuses
// it. A missing one is not created. It is opened with LevelDB's paranoid checks: a damaged
// write-ahead log fails the open instead of being cut short. Salvaging what
// is left of a damaged store is the repair's job alone.
std::unique_ptr<opened_store> open_store(const std::string& directory, open_mode mode = open_mode::existing);

// Called with each record; key and value point into LevelDB's buffers and
// are valid only during the call. Returns false to end the walk there.
using record_visitor = std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>;

// Visits every record of `store` in ascending key order through one iterator
// that verifies the checksum of every block it reads. Returns true when the
// walk reached the end of the store; false when the visitor ended it, or
// when a read error (a damaged table file, a failed checksum) ended it,
// which is logged as "cannot read %s: %s" with the store's directory.
bool walk_store(const opened_store& store, const record_visitor& visit);

// The number of entries (metadata records other than removal records) of
// the store in `directory`, read as walk_store reads. False, with the
// failure logged, when the store cannot be opened or read to its end.
bool count_entries(const std::string& directory, std::uint64_t& entries);

// Whether `value`, the value of a metadata record, is that of a removal
// record (network::is_removal): the content and metadata records of an entry
// that was removed. A value that cannot be decoded is not.
bool is_removal_metadata(const leveldb::Slice& value);

// Takes LevelDB's own diagnostics and drops them: LevelDB would otherwise
// write them to a LOG file in the store, renaming the one there to LOG.old.
leveldb::Logger* dropped_diagnostics();

}  // namespace kel::tool
