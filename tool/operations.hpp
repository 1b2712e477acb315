// The four operations of kel_db_tool. Each works on the store named by the
// configuration, writes its report on standard output (failures go to the
// logger), and returns 0 when it succeeded, 1 when it failed. The store
// must not be in use: LevelDB's lock refuses a store that a node holds.
#pragma once

#include "tool/configuration.hpp"

#include <leveldb/slice.h>

#include <cstdint>
#include <ostream>

namespace kel::tool {

// Writes the version banner, then runs the configured operation; 1 also
// when standard output could not be written. Throws std::runtime_error for a
// configuration without an operation.
int run_operation(const configuration& config);

// One line: the count of entries and the bytes of their keys, contents and
// metadata. Checks every block read.
int analyze(const configuration& config);

// Every record with its identifier, its content bytes or its decoded
// metadata, then a summary.
int dump(const configuration& config);

// LevelDB's repair of the store, under the store's lock so that it never
// runs beneath a node; a directory that holds no store is refused.
int repair(const configuration& config);

// Copies every record into a store in `backup_directory` (created when
// missing), synced to disk before success is reported. A copy that fails or
// is interrupted is removed, unless it was merged into a store that was there.
int backup(const configuration& config);

// Writes each byte as two hexadecimal digits and a space, adding 1 to
// `counter` per byte; after every 16th byte counted, starts a new line
// indented by eleven spaces.
void hex_dump(std::ostream& out, const leveldb::Slice& bytes, std::uint64_t& counter);

}  // namespace kel::tool
