// For tests of the client library: an alias's ring identifier and the text of
// a returned byte range.
#pragma once

#include "core/testing/alias_id.hpp"

#include <cstddef>
#include <string>

namespace kel::testing {

inline std::string range_text(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

}  // namespace kel::testing
