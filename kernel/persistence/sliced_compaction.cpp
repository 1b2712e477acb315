#include "kernel/persistence/sliced_compaction.hpp"

#include <boost/asio/error.hpp>

#include <leveldb/db.h>

namespace kel::persistence {

boost::system::error_code compact_in_slices(leveldb::DB& db, const std::atomic<bool>* abandoned) {
    for (std::size_t slice = 0; slice < compaction_slices; ++slice) {
        if (abandoned != nullptr && abandoned->load()) return boost::asio::error::operation_aborted;
        // Both ends count as inside: the one-byte key that ends a slice also
        // begins the next, and every longer key falls in one slice only. The
        // first slice also takes the keys below it, the last those above.
        const char first = static_cast<char>(slice);
        const char next = static_cast<char>(slice + 1);
        const leveldb::Slice begin(&first, 1);
        const leveldb::Slice end(&next, 1);
        db.CompactRange(slice == 0 ? nullptr : &begin, slice + 1 == compaction_slices ? nullptr : &end);
    }
    return {};
}

}  // namespace kel::persistence
