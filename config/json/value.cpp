/*
 * Builds values of each kind and provides insertion and lookup by key for objects. Container and
 * string arguments are taken by value and moved into place.
 */
#include "config/json/value.hpp"

namespace kel::www::json {

value::value() : alternatives_(structure()) {}
value::value(structure members) : alternatives_(std::move(members)) {}
value::value(collection elements) : alternatives_(std::move(elements)) {}
value::value(std::string text) : alternatives_(std::move(text)) {}
// Without this overload a literal would become a bool, a conversion C++ prefers to building a
// std::string. The pointer must not be null.
value::value(const char* text) : alternatives_(std::string(text)) {}
value::value(double number) : alternatives_(number) {}
value::value(bool flag) : alternatives_(flag) {}
value::value(std::int64_t number) : alternatives_(number) {}

void set_member(structure& object, std::pair<std::string, value> member) {
    object.insert(std::move(member));
}

const value* find_member(const structure& object, const std::string& key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

}  // namespace kel::www::json
