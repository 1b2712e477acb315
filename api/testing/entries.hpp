// For tests of the client library: an alias's ring identifier and the text of
// a returned byte range.
#pragma once

#include "core/id.hpp"

#include <cstddef>
#include <string>

namespace kel::testing {

inline id alias_id(const std::string& alias) { return id::from_bytes(alias.c_str(), alias.size() + 1); }

inline std::string text(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

}  // namespace kel::testing
