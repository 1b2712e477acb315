// A node's LevelDB store as the tool reads it: opened without a node,
// walked record by record in key order.
//
// Failures are logged at level error, naming the store's directory, so the
// operations only pick their exit code.
#pragma once

#include <leveldb/db.h>

#include <functional>
#include <memory>
#include <string>

namespace kel::tool {

// `existing` refuses a directory without a store; `create` makes one there
// when it has none, and keeps the records of an existing one.
enum class open_mode { existing, create };

// Opens the store in `directory` with LevelDB's default options. Logs
// "cannot open %s: %s" (existing) or "cannot create %s: %s" (create) and
// returns null on failure; a store held by a running node is refused by its
// lock.
std::unique_ptr<leveldb::DB> open_store(const std::string& directory, open_mode mode = open_mode::existing);

// Called with each record; key and value point into LevelDB's buffers and
// are valid only during the call.
using record_visitor = std::function<void(const leveldb::Slice& key, const leveldb::Slice& value)>;

// Visits every record of `db` in ascending key order through one iterator
// with `options`. Returns true when the walk reached the end of the store;
// a read error (a damaged table file, a failed checksum) ends the walk, is
// logged as "cannot read %s: %s" with `directory`, and returns false.
bool walk_store(leveldb::DB& db, const std::string& directory, const leveldb::ReadOptions& options,
                const record_visitor& visit);

// Whether `value`, the value of a metadata record, is that of a removal
// record (network::is_removal): the content and metadata records of an entry
// that was removed. A value that cannot be decoded is not.
bool is_removal_metadata(const leveldb::Slice& value);

}  // namespace kel::tool
