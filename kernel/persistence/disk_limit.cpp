/*
 * Admits or refuses a write from its growth and the bytes already stored, touching no shared state
 * but the time of the last warning. Refusals are logged every time, while warnings are throttled
 * through that time.
 */
#include "kernel/persistence/disk_limit.hpp"

#include "core/log/log.hpp"
#include "core/text_format.hpp"

namespace kel::persistence {

namespace {

constexpr std::uint64_t warning_interval = 3600;  // seconds

std::string bytes(std::uint64_t value) { return text::format_size(value, "B", 1024.0); }

}  // namespace

boost::system::error_code disk_limit::check(const id& key, std::int64_t growth, std::uint64_t stored,
                                            std::uint64_t max_bytes, std::uint64_t now) {
    if (growth <= 0 || max_bytes == 0) return {};
    // The sum is unsigned, so an overflow wraps to a value below `stored`, which the second test
    // below detects.
    const std::uint64_t total = stored + static_cast<std::uint64_t>(growth);
    // A total that wrapped is past any limit as well.
    if (total >= max_bytes || total < stored) {
        log::log(log::log_level::error, boost::format("cannot store entry %x for %s: disk usage is %s/%s") % key %
                                            bytes(static_cast<std::uint64_t>(growth)) % bytes(stored) %
                                            bytes(max_bytes));
        return make_error_code(boost::system::errc::no_space_on_device);
    }
    // With a limit of 1000 the threshold is 900: totals from 900 to 999 pass but may warn.
    const auto threshold = static_cast<std::uint64_t>(static_cast<double>(max_bytes) * 0.9);
    std::uint64_t last = last_warning_.load();
    // Threads that read the same old time race on the exchange, and only the one that replaces it
    // logs.
    if (total >= threshold && now - last > warning_interval && last_warning_.compare_exchange_strong(last, now)) {
        log::log(log::log_level::warning,
                 boost::format("approaching persistent storage limit: disk usage is %s/%s (%.2f%%)") % bytes(total) %
                     bytes(max_bytes) % (100.0 * static_cast<double>(total) / static_cast<double>(max_bytes)));
    }
    return {};
}

}  // namespace kel::persistence
