#include "core/log/logger_access.hpp"

#include "core/log/logger.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace kel::log {

namespace {

std::atomic<logger*> current_logger{nullptr};

// Accesses are counted in one of two slots chosen by the epoch's parity.
// Uninstalling flips the epoch, so new accesses count in the other slot and
// the wait for the old slot to empty cannot be starved by a steady stream of
// callers.
std::atomic<unsigned> epoch{0};
std::atomic<std::uint64_t> accesses[2];

}  // namespace

logger_access::logger_access() noexcept {
    // Count in the slot of the epoch that is current once counted, so an
    // uninstall that flips the epoch meanwhile cannot miss this access.
    for (;;) {
        slot_ = epoch.load() & 1u;
        accesses[slot_].fetch_add(1);
        if ((epoch.load() & 1u) == slot_) break;
        accesses[slot_].fetch_sub(1);
    }
    logger_ = current_logger.load();
}

logger_access::~logger_access() { accesses[slot_].fetch_sub(1, std::memory_order_release); }

void install_logger(std::unique_ptr<logger> instance) noexcept { current_logger.store(instance.release()); }

std::unique_ptr<logger> uninstall_logger() noexcept {
    std::unique_ptr<logger> instance(current_logger.exchange(nullptr));
    if (!instance) return instance;
    const unsigned old_slot = epoch.fetch_add(1) & 1u;
    // An access counted in the old slot may hold the old pointer; any access
    // that starts later reads null.
    while (accesses[old_slot].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return instance;
}

}  // namespace kel::log

