// kel::persistence::compact_in_slices, the compaction of the store when it
// opens, one slice of the key space at a time. One LevelDB CompactRange
// cannot be interrupted, and over a freshly filled store of millions of
// entries it runs for seconds; in slices, a start that is abandoned waits
// only for the slice under way. The first slice is the longest: the level-0
// files each span the whole key space, so all of them go down in it (about
// 2 s of the 7 s that a freshly filled 2,000,000-entry store takes).
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>

namespace leveldb {
class DB;
}

namespace kel::persistence {

// Slices by the first byte of a key, four values each: the identifiers are
// hashes, so each slice holds about the same share of the store. Each
// CompactRange also flushes the memory table and writes the manifest, so
// more slices cost more: at 256 the whole compaction of a 2,000,000-entry
// store took half as long again, at 64 no longer than in one call.
constexpr std::size_t compaction_slices = 64;

// Compacts every key of `db`, as CompactRange(nullptr, nullptr) does, slice
// after slice in key order, looking at `abandoned` (when given) before each:
// operation_aborted once it is found set, the slices done so far compacted.
boost::system::error_code compact_in_slices(leveldb::DB& db, const std::atomic<bool>* abandoned);

}  // namespace kel::persistence
