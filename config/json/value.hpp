// The in-memory JSON document.
//
// A value holds exactly one of six alternatives, indexed 0 to 5: an object
// (structure), an array (collection), a string, a double, a bool and a signed
// 64-bit integer. There is no null. A default-constructed value is an empty
// object. Values own their whole tree: copies are deep and share nothing.
//
// An object keeps its members in one contiguous array sorted by key in byte
// order; keys are unique and the first value set for a key wins.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel::www::json {

class value;

using structure = boost::container::flat_map<std::string, value>;
using collection = std::vector<value>;

// Objects and arrays nest at most this deep, in parsed text and in generated
// text alike; deeper documents are refused rather than risking the stack.
constexpr int max_nesting_depth = 512;

class value {
public:
    enum kind : int { object = 0, array = 1, text = 2, real = 3, boolean = 4, integer = 5 };

    value();
    value(structure members);
    value(collection elements);
    value(std::string text);
    value(const char* text);
    value(double number);
    value(bool flag);
    value(std::int64_t number);
    value(int number) : value(static_cast<std::int64_t>(number)) {}

    // The index of the held alternative, one of `kind`.
    int index() const { return static_cast<int>(alternatives_.which()); }

    // The held alternative. REQUIRES: it is a T (else boost::bad_get is thrown).
    template <typename T>
    const T& get() const { return boost::get<T>(alternatives_); }
    template <typename T>
    T& get() { return boost::get<T>(alternatives_); }

    friend bool operator==(const value& a, const value& b) {
        return a.alternatives_ == b.alternatives_;
    }
    friend bool operator!=(const value& a, const value& b) { return !(a == b); }

private:
    boost::variant<boost::recursive_wrapper<structure>, boost::recursive_wrapper<collection>,
                   std::string, double, bool, std::int64_t>
        alternatives_;
};

// Inserts `member` at its sorted place unless its key is already present, in
// which case the object is left unchanged.
void set_member(structure& object, std::pair<std::string, value> member);

// The value stored under exactly `key`, or null when there is none.
const value* find_member(const structure& object, const std::string& key);

}  // namespace kel::www::json
