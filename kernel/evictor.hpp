// kel::kernel::evictor, the eviction run that follows a statement that can
// make a content resident: once the cache has passed one of its limits, it
// drops the oldest resident contents until both figures are back at 90 % of
// their limits, in at most resident count / 2 attempts (recomputed on every
// run); if the cache is then still above twice a limit, everything resident
// goes at once.
#pragma once

#include "core/log/log.hpp"
#include "core/sys/clock.hpp"
#include "kernel/cache.hpp"

#include <cstdint>
#include <stdexcept>

namespace kel::kernel {

struct eviction_limits {
    std::uint64_t max_entries;
    std::uint64_t max_bytes;

    // Throws std::runtime_error("invalid eviction parameters") when either
    // limit is 0.
    explicit eviction_limits(const config::limiter& limiter)
        : max_entries(limiter.max_in_entries_count), max_bytes(limiter.max_bytes) {
        if (max_entries == 0 || max_bytes == 0) throw std::runtime_error("invalid eviction parameters");
    }
};

class evictor {
public:
    explicit evictor(const eviction_limits& limits) : limits_(limits) {}

    // Returns the number of entries evicted and adds the bytes released to
    // `bytes`. Takes the cache lock only through the cache's calls.
    template <typename Cache>
    std::uint64_t evict(Cache& cache, std::uint64_t& bytes) const {
        resident_figures figures = cache.resident();
        if (figures.count == 0 || figures.size == 0) return 0;
        if (!above(figures, 1.0)) return 0;
        bytes = 0;
        const std::uint64_t bound = figures.count / 2;
        const std::uint64_t now = sys::high_resolution_now();
        std::uint64_t evicted = 0;
        std::uint64_t i = 0;
        while (i < bound && figures.count != 0 && figures.size != 0 && above(figures, 0.9)) {
            std::uint64_t size = 0;
            const error_code error = cache.evict_next(now, size);
            if (error) {
                log::log(log::log_level::detailed, boost::format("could not evict: %s") % error.message());
            } else {
                --figures.count;
                figures.size -= size < figures.size ? size : figures.size;
                ++evicted;
                bytes += size;
            }
            ++i;
        }
        const resident_figures after = cache.resident();
        if (after.count != 0 && after.size != 0 && above(after, 2.0)) {
            log::log(log::log_level::warning, boost::format("fast eviction algorithm failed after %d iterations") % i);
            std::uint64_t count = 0;
            std::uint64_t all_bytes = 0;
            cache.evict_all(count, all_bytes);
            evicted += count;
            bytes += all_bytes;
        }
        return evicted;
    }

private:
    bool above(const resident_figures& figures, double factor) const {
        return static_cast<double>(figures.count) > factor * static_cast<double>(limits_.max_entries) ||
               static_cast<double>(figures.size) > factor * static_cast<double>(limits_.max_bytes);
    }

    eviction_limits limits_;
};

}  // namespace kel::kernel
