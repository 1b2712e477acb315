/*
 * Checks the demangling of a nested and a built-in type, and that empty or unmangled text comes
 * back as it was.
 */
#include "core/sys/demangle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>

namespace kel::sys {
namespace {

namespace probe {
// Sits in a named namespace inside an unnamed one, so the expected name shows both levels.
struct local {};
}  // namespace probe

TEST(readable_type_name, demangles_run_time_type_names) {
    EXPECT_EQ(readable_type_name(""), "");
    EXPECT_EQ(readable_type_name(typeid(probe::local).name()), "kel::sys::(anonymous namespace)::probe::local");
    EXPECT_EQ(readable_type_name(typeid(std::uint32_t).name()), "unsigned int");
    EXPECT_EQ(readable_type_name("not a mangled name"), "not a mangled name");
}

}  // namespace
}  // namespace kel::sys
