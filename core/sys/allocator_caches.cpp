/*
 * Asks both allocators to release memory; malloc_trim's result is ignored, so only the scalable
 * allocator's counts.
 */
#include "core/sys/allocator_caches.hpp"

#include <tbb/scalable_allocator.h>

#include <malloc.h>

namespace kel {
namespace sys {

bool release_allocator_caches() noexcept {
    malloc_trim(0);
    return scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr) == TBBMALLOC_OK;
}

}  // namespace sys
}  // namespace kel
