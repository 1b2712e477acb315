/*
 * Refuses a record that contradicts itself or its key, logging the reason first. A put enters at
 * check_entry, which settles the alias and then returns whatever check_entry_content decides; an
 * update enters at the second function, so its alias is never looked at. Within each function the
 * presence test comes first, because the later tests dereference what it found.
 */
#include "kernel/entry_check.hpp"

#include "core/log/log.hpp"

namespace kel::kernel {

namespace {

using log::log;
using log::log_level;

boost::system::error_code refused() { return make_error_code(boost::system::errc::invalid_argument); }

}  // namespace

boost::system::error_code check_entry(const id& key, const network::entry_record& record) {
    const auto& alias = record.metadata.alias;
    if (!alias || alias->empty()) {
        log(log_level::error, boost::format("invalid metadata alias name for %x") % key);
        return refused();
    }
    // The empty case has already returned, so size() - 1 cannot wrap round.
    if (alias->data()[alias->size() - 1] != 0) {
        log(log_level::error, boost::format("missing zero terminal for %x") % key);
        return refused();
    }
    // The whole buffer is hashed: "alias" counts as 6 bytes, its zero included.
    if (id::from_bytes(alias->data(), alias->size()) != key) {
        log(log_level::panic, boost::format("inconsistent metadata provided for %x: alias hash invalid") % key);
        return refused();
    }
    return check_entry_content(key, record);
}

boost::system::error_code check_entry_content(const id& key, const network::entry_record& record) {
    if (!record.content) {
        log(log_level::panic, boost::format("empty entry provided for %x") % key);
        return refused();
    }
    // Zero is a valid length here, provided metadata.size is 0 too.
    const std::uint64_t length = record.content->size();
    if (length != record.metadata.size) {
        log(log_level::panic, boost::format("inconsistent metadata provided for %x: expected %s got %s") % key %
                                  length % record.metadata.size);
        return refused();
    }
    if (record.metadata.xmin.time == 0) {
        log(log_level::error, boost::format("invalid timestamp for %x: %d") % key % record.metadata.xmin.time);
        return refused();
    }
    return {};
}

}  // namespace kel::kernel
