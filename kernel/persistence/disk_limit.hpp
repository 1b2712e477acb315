// The depot's size limit: refuses a write that would bring the stored bytes to
// the limit, and warns, at most once an hour, when they reach 90 % of it.
#pragma once

#include "core/id.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>

namespace kel::persistence {

class disk_limit {
public:
    // `growth` is the new stored size of the entry `key` minus its old one;
    // `stored` the bytes stored now; `max_bytes` 0 means no limit; `now` is
    // in whole seconds since 1970. A growth of 0 or less always passes.
    // stored + growth >= max_bytes is refused with generic error 28, logged
    // "cannot store entry %x for %s: disk usage is %s/%s". Otherwise, from 90 %
    // of the limit on, logs "approaching persistent storage limit: disk usage
    // is %s/%s (%.2f%%)" when more than an hour passed since the last warning.
    // Thread-safe.
    boost::system::error_code check(const id& key, std::int64_t growth, std::uint64_t stored,
                                    std::uint64_t max_bytes, std::uint64_t now);

private:
    std::atomic<std::uint64_t> last_warning_{0};  // seconds since 1970; 0 before the first
};

}  // namespace kel::persistence
