// Alias to identifier: an entry's identifier is the Keccak-256 digest of its
// alias bytes including the terminating zero. Aliases that begin with "kel"
// (case-sensitive) are reserved for the system's own entries.
//
// Both functions return a client status code and touch only the caller's
// outputs; they allocate nothing and read at most max_alias_length + 1 bytes
// of the alias.
#pragma once

#include "core/id.hpp"

#include <cstdint>

namespace kel {

// Longest alias accepted, in characters, not counting the terminating zero.
constexpr std::uint32_t max_alias_length = 1024;

// Fills `size` (characters plus the terminating zero), `reserved` and `out`.
// Returns 24 for a null alias (nothing written) or an empty one (only `size`
// written, as 1), and 7 for an alias longer than max_alias_length (nothing
// written): such aliases are refused rather than cut, so that two long
// aliases can never share an identifier.
int hash_alias(const char* alias, std::uint32_t& size, id& out, bool& reserved) noexcept;

// hash_alias() that also refuses reserved aliases with 29, after filling
// `size` and `out`.
int alias_to_id(const char* alias, std::uint32_t& size, id& out) noexcept;

}  // namespace kel
