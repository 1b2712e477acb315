/*
 * Checks how an alias becomes an identifier through hash_alias and alias_to_id, and what each
 * leaves in its outputs when it refuses. The helper hash() fills the outputs with marker values
 * before the call, so a test can tell an output that was written from one left alone. The two
 * functions are then compared on the same aliases, since they report a reserved name differently.
 */
#include "core/alias.hpp"

#include "core/status_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kel {
namespace {

// Marker identifier: a result that still equals it shows that the call stored no identifier.
const id untouched{9, 9, 9, 9};

struct alias_result {
    int status;
    std::uint32_t size;
    id value;
    bool reserved;
};

alias_result hash(const char* alias) {
    // 12345 is the marker for the size, chosen to differ from the sizes the tests expect to be
    // written.
    alias_result r{-1, 12345, untouched, false};
    r.status = hash_alias(alias, r.size, r.value, r.reserved);
    return r;
}

TEST(alias, identifier_hashes_the_terminating_zero) {
    const alias_result a = hash("a");
    EXPECT_EQ(a.status, api::status_ok);
    // One character plus the terminating zero: 2 bytes are hashed.
    EXPECT_EQ(a.size, 2u);
    EXPECT_EQ(a.value.to_string(), "43ca5311b8ba18-398289ab0c8baea3-499f744534386f8f-85138dce8111fea3");
    EXPECT_FALSE(a.reserved);
}

TEST(alias, null_and_empty_aliases_are_invalid) {
    const alias_result null_alias = hash(nullptr);
    EXPECT_EQ(null_alias.status, api::status_invalid_argument);
    EXPECT_EQ(null_alias.size, 12345u);
    EXPECT_EQ(null_alias.value, untouched);

    const alias_result empty = hash("");
    EXPECT_EQ(empty.status, api::status_invalid_argument);
    // Unlike null, an empty alias does get its size written, 1 for the terminating zero alone,
    // before it is refused; the identifier stays untouched.
    EXPECT_EQ(empty.size, 1u);
    EXPECT_EQ(empty.value, untouched);
}

TEST(alias, reserved_prefix_is_case_sensitive) {
    struct reserved_case {
        const char* alias;
        bool reserved;
    };
    // The prefix needs no separator after it, so "kelp" is reserved just like "kel.statistics".
    // "xkel" is not, because the match is at the start only.
    const reserved_case cases[] = {
        {"kel", true}, {"kel.statistics", true}, {"kelp", true}, {"ke", false},
        {"KEL", false}, {"Kel.x", false},        {"xkel", false},
    };
    for (const auto& c : cases) {
        const alias_result r = hash(c.alias);
        EXPECT_EQ(r.status, api::status_ok) << c.alias;
        EXPECT_EQ(r.reserved, c.reserved) << c.alias;

        std::uint32_t size = 0;
        id value;
        // hash_alias accepts a reserved alias and only raises the flag; alias_to_id turns the same
        // finding into an error status, yet still fills in size and value.
        EXPECT_EQ(alias_to_id(c.alias, size, value), c.reserved ? api::status_reserved_alias : api::status_ok)
            << c.alias;
        EXPECT_EQ(size, std::string(c.alias).size() + 1) << c.alias;
        EXPECT_EQ(value, r.value) << c.alias << ": filled even when reserved";
    }
}

TEST(alias, longest_alias_is_hashed_whole_and_longer_ones_are_refused) {
    const std::string longest(max_alias_length, 'x');
    const alias_result accepted = hash(longest.c_str());
    EXPECT_EQ(accepted.status, api::status_ok);
    EXPECT_EQ(accepted.size, max_alias_length + 1);
    // The extra byte is the terminating zero that c_str() provides, so the expected identifier
    // covers the same bytes as the hashed alias.
    EXPECT_EQ(accepted.value, id::from_bytes(longest.c_str(), longest.size() + 1));

    // Two aliases that share their first 1025 characters must not be given
    // the same identifier: both are refused instead.
    for (const std::string& too_long : {longest + "a", longest + "b", longest + std::string(5000, 'y')}) {
        const alias_result refused = hash(too_long.c_str());
        EXPECT_EQ(refused.status, api::status_alias_too_long) << too_long.size();
        // A too long alias leaves even the size alone, where an empty one sets it to 1.
        EXPECT_EQ(refused.size, 12345u);
        EXPECT_EQ(refused.value, untouched);
        std::uint32_t size = 0;
        id value;
        EXPECT_EQ(alias_to_id(too_long.c_str(), size, value), api::status_alias_too_long);
    }
}

}  // namespace
}  // namespace kel
