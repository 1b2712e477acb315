// For tests: an alias's ring identifier, the digest of the alias and its
// terminating zero, computed apart from the alias functions under test.
#pragma once

#include "core/id.hpp"

#include <string>

namespace kel::testing {

inline id id_of(const std::string& alias) { return id::from_bytes(alias.c_str(), alias.size() + 1); }

}  // namespace kel::testing
