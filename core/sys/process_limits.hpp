// Resource limits that a server raises when it starts, and the bounds it
// sets on the C library's allocator.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel {
namespace sys {

// Lets the main thread's stack grow to at least bytes (as far as the hard
// limit allows); never lowers the limit.
boost::system::error_code set_stack_size(std::uint64_t bytes) noexcept;

// Raises the number of open descriptors the process may hold to the hard
// limit, for a server with many sessions.
boost::system::error_code raise_descriptor_limit() noexcept;

// Keeps the C library's allocator from holding freed memory the process no
// longer uses. By default glibc raises its mapping threshold to the largest
// block freed so far (up to 32 MiB), after which transient lists of a
// whole range (megabytes each) come from its arenas and stay there. Blocks
// of allocator_mapping_threshold bytes or more are mapped and unmapped on
// their own. The number of arenas is left as glibc sets it (8 per core, at
// most one per thread): two arenas shared by a node's couple of dozen
// threads cost 14 to 40 % of its batch throughput on 8 cores, the more the
// busier the machine. The free pages of the arenas go back to the system
// with the scalable allocator's caches (allocator_caches.hpp). Returns
// false when the C library refused the setting (a sanitizer's allocator
// does).
constexpr int allocator_mapping_threshold = 256 * 1024;
bool limit_allocator_retention() noexcept;

}  // namespace sys
}  // namespace kel
