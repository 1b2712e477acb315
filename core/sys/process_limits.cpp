/*
 * Both limit calls share one helper that reads the current limit, picks a target and writes it
 * back only if that is higher; the allocator setting is independent of them.
 */
#include "core/sys/process_limits.hpp"

#include <algorithm>
#include <cerrno>

#include <malloc.h>
#include <sys/resource.h>

namespace kel {
namespace sys {
namespace {

// Raises the soft limit of resource towards wanted, up to the hard limit.
boost::system::error_code raise_soft_limit(int resource, rlim_t wanted) noexcept {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return boost::system::error_code(errno, boost::system::system_category());
    if (limit.rlim_cur == RLIM_INFINITY) return {};
    // Asking for RLIM_INFINITY, as for descriptors, yields the hard limit when there is one.
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    // Keeps a soft limit that is already high enough from being lowered.
    if (target <= limit.rlim_cur) return {};
    limit.rlim_cur = target;
    if (setrlimit(resource, &limit) != 0) return boost::system::error_code(errno, boost::system::system_category());
    return {};
}

}  // namespace

boost::system::error_code set_stack_size(std::uint64_t bytes) noexcept {
    return raise_soft_limit(RLIMIT_STACK, static_cast<rlim_t>(bytes));
}

boost::system::error_code raise_descriptor_limit() noexcept { return raise_soft_limit(RLIMIT_NOFILE, RLIM_INFINITY); }

bool limit_allocator_retention() noexcept {
    // Setting the threshold explicitly also turns off glibc's own adjustment of it. mallopt
    // returns 1 on success.
    return mallopt(M_MMAP_THRESHOLD, allocator_mapping_threshold) == 1;
}

}  // namespace sys
}  // namespace kel
