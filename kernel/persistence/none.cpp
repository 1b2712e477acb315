/*
 * Keeps an ordered set of keys in memory and drops the records themselves. Storing adds a key,
 * removing and purging take keys out, and the neighbour lookups and the walk read that same set.
 * Requests for a record's metadata during a walk end in the shared not-found error.
 */
#include "kernel/persistence/none.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"

namespace kel::persistence {

boost::system::error_code none::on_start() {
    log::log(log::log_level::info, boost::format("node running in transient mode: persistence disabled"));
    return {};
}

boost::system::error_code none::nothing_stored() { return make_error_code(persistence_error::not_found); }

boost::system::error_code none::store(const id& key, const network::entry_record&,
                                      const network::entry_metadata* replaced) {
    // A replaced record's key is in the order already.
    if (replaced != nullptr) return {};
    keys_.insert(key);
    return {};
}

boost::system::error_code none::remove(const id& key, const network::entry_metadata&) {
    keys_.erase(key);
    return {};
}

boost::system::error_code none::walk_from(const id& first, std::size_t limit, const entry_visitor& visit) {
    std::vector<id> keys;
    keys_.collect(first, limit, keys);
    const metadata_reader read_metadata = [](network::entry_metadata&) { return nothing_stored(); };
    // The loop runs over a local list, so a visitor may store or remove keys meanwhile; a key
    // removed after the collection is still visited.
    for (const id& key : keys) {
        if (!visit(key, read_metadata)) break;
    }
    return {};
}

boost::system::error_code none::purge() {
    keys_.clear();
    return {};
}

boost::system::error_code none::next_key(const id& key, id& out) {
    return keys_.next(key, out) ? error_code() : nothing_stored();
}

boost::system::error_code none::previous_key(const id& key, id& out) {
    return keys_.previous(key, out) ? error_code() : nothing_stored();
}

}  // namespace kel::persistence
