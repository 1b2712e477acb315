// kel::persistence::compact_in_slices, the compaction of the store when it
// opens, one slice of the key space at a time. One LevelDB CompactRange
// cannot be interrupted, and over a freshly filled store of millions of
// entries it runs for seconds; in slices, a start that is abandoned waits
// only for the slice under way.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>

namespace leveldb {
class DB;
}

namespace kel::persistence {

// One slice per value of a key's first byte: the identifiers are hashes, so
// each slice holds about the same share of the store.
constexpr std::size_t compaction_slices = 256;

// Compacts every key of `db`, as CompactRange(nullptr, nullptr) does, slice
// after slice in key order, looking at `abandoned` (when given) before each:
// operation_aborted once it is found set, the slices done so far compacted.
boost::system::error_code compact_in_slices(leveldb::DB& db, const std::atomic<bool>* abandoned);

}  // namespace kel::persistence
