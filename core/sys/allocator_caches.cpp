#include "core/sys/allocator_caches.hpp"

#include <tbb/scalable_allocator.h>

namespace kel {
namespace sys {

bool release_allocator_caches() noexcept {
    return scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr) == TBBMALLOC_OK;
}

}  // namespace sys
}  // namespace kel
