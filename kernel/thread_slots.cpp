/*
 * Reports an unsigned total that has wrapped below zero as 0 with a warning; other sums pass
 * unchanged.
 */
#include "kernel/thread_slots.hpp"

#include "core/log/log.hpp"

namespace kel::statistics {

std::uint64_t clamp_decrement(const char* name, std::uint64_t sum, std::uint64_t limit) {
    if (sum <= limit) return sum;
    log::log(log::log_level::warning, boost::format("%s: %x underflow detected - adjusted back to 0") % name % sum);
    return 0;
}

}  // namespace kel::statistics
