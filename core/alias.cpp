/*
 * Turns an alias into an identifier in two layers: hash_alias measures, classifies and hashes, and
 * alias_to_id turns the reserved flag into a refusal.
 */
#include "core/alias.hpp"

#include "core/status_text.hpp"

#include <cstring>

namespace kel {
namespace {

constexpr char reserved_prefix[] = "kel";
// Leaves out the terminating zero, so the prefix also matches longer aliases.
constexpr std::size_t reserved_prefix_length = sizeof reserved_prefix - 1;

}  // namespace

int hash_alias(const char* alias, std::uint32_t& size, id& out, bool& reserved) noexcept {
    if (alias == nullptr) {
        return api::status_invalid_argument;
    }
    // One byte past the limit tells a terminator at the limit from a longer alias.
    const std::size_t length = strnlen(alias, max_alias_length + 1);
    if (length > max_alias_length) {
        return api::status_alias_too_long;
    }
    // Set before the empty test, so an empty alias still reports 1.
    size = static_cast<std::uint32_t>(length + 1);
    if (length == 0) {
        return api::status_invalid_argument;
    }
    // The length test keeps memcmp inside a shorter alias.
    reserved = length >= reserved_prefix_length && std::memcmp(alias, reserved_prefix, reserved_prefix_length) == 0;
    // "abc" is hashed as 4 bytes.
    out = id::from_bytes(alias, size);
    return api::status_ok;
}

int alias_to_id(const char* alias, std::uint32_t& size, id& out) noexcept {
    bool reserved = false;
    if (const int status = hash_alias(alias, size, out, reserved); status != api::status_ok) {
        return status;
    }
    return reserved ? api::status_reserved_alias : api::status_ok;
}

}  // namespace kel
