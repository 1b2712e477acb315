#include "kernel/persistence/none.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <iterator>

namespace kel::persistence {

boost::system::error_code none::on_start() {
    log::log(log::log_level::info, boost::format("node running in transient mode: persistence disabled"));
    return {};
}

boost::system::error_code none::nothing_stored() { return make_error_code(persistence_error::not_found); }

boost::system::error_code none::store(const id& key, const network::entry_record&, bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.insert(key);
    return {};
}

boost::system::error_code none::remove(const id& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.erase(key);
    return {};
}

boost::system::error_code none::purge() {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.clear();
    return {};
}

boost::system::error_code none::next_key(const id& key, id& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto above = keys_.upper_bound(key);
    if (above == keys_.end()) return nothing_stored();
    out = *above;
    return {};
}

boost::system::error_code none::previous_key(const id& key, id& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at_or_above = keys_.lower_bound(key);
    if (at_or_above == keys_.begin()) return nothing_stored();
    out = *std::prev(at_or_above);
    return {};
}

}  // namespace kel::persistence
