// The buffers a client handle has handed out by pointer: each pointer maps to
// the shared buffer that holds its bytes, which stays alive while the mapping
// exists. Safe for concurrent use; every call locks only the entry it reads
// or changes.
#pragma once

#include "core/buffer.hpp"

#include <boost/system/error_code.hpp>
#include <tbb/concurrent_hash_map.h>

#include <cstddef>

namespace kel {

class buffer_registry {
public:
    // Maps `pointer`, which must lie within `buffer` (one past its last byte
    // included). Generic invalid_argument for a null pointer, a null or empty
    // buffer, or a pointer outside it (logged); generic error 127 (logged)
    // when the pointer is mapped to another buffer already. Mapping the same
    // pointer to the same buffer again succeeds and keeps one entry.
    boost::system::error_code associate(const void* pointer, const shared_buffer& buffer);

    // Drops the mapping of `pointer`; a pointer not mapped is ignored.
    void release(const void* pointer);

    // Copies `size` bytes into a new buffer and maps its first byte.
    // Generic not_enough_memory when the copy cannot be had.
    boost::system::error_code copy(const void* source, std::size_t size, const void*& out);

    std::size_t size() const { return map_.size(); }
    void clear() { map_.clear(); }

private:
    tbb::concurrent_hash_map<const void*, shared_buffer> map_;
};

}  // namespace kel
