// For tests: JSON objects written as a list of members.
#pragma once

#include "config/json/value.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace kel::testing {

inline www::json::structure object_of(std::initializer_list<std::pair<std::string, www::json::value>> members) {
    www::json::structure object;
    for (const auto& member : members) set_member(object, member);
    return object;
}

}  // namespace kel::testing
