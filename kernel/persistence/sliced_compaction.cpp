#include "kernel/persistence/sliced_compaction.hpp"

#include <boost/asio/error.hpp>

#include <leveldb/db.h>

namespace kel::persistence {

namespace {

char first_byte_of(std::size_t slice) { return static_cast<char>(slice * 256 / compaction_slices); }

}  // namespace

boost::system::error_code compact_in_slices(leveldb::DB& db, const std::atomic<bool>* abandoned) {
    for (std::size_t slice = 0; slice < compaction_slices; ++slice) {
        if (abandoned != nullptr && abandoned->load()) return boost::asio::error::operation_aborted;
        // Both ends count as inside: the one-byte key that ends a slice also
        // begins the next, and every longer key falls in one slice only. The
        // first slice begins at the store's first key, the last ends at its
        // last.
        const char first = first_byte_of(slice);
        const char next = first_byte_of(slice + 1);
        const leveldb::Slice begin(&first, 1);
        const leveldb::Slice end(&next, 1);
        db.CompactRange(slice == 0 ? nullptr : &begin, slice + 1 == compaction_slices ? nullptr : &end);
    }
    return {};
}

}  // namespace kel::persistence
