/*
 * Checks that stack frames are captured up to the array's capacity and that addresses turn into
 * demangled names, along with short buffers and missing input.
 */
#include "core/sys/backtrace.hpp"

#include <gtest/gtest.h>


namespace kel {
namespace sys {

// Exported (the tests link with -rdynamic), so that it has a name to find.
__attribute__((noinline)) void backtrace_probe(int) {}

namespace {

TEST(backtrace, captures_the_calling_stack) {
    void* frames[64] = {};
    const std::uint16_t count = capture_backtrace(frames, 64);
    EXPECT_GT(count, 2);
    EXPECT_EQ(capture_backtrace(frames, 2), 2);
    EXPECT_EQ(capture_backtrace(frames, 0), 0);
}

TEST(backtrace, resolves_exported_symbols) {
    void* frames[] = {reinterpret_cast<void*>(&backtrace_probe), nullptr};
    // The stale entry shows that the vector is replaced, not appended to: two frames leave exactly
    // two names, with an empty one for the null address.
    std::vector<std::string> names{"stale"};
    EXPECT_FALSE(resolve_backtrace_symbols(frames, 2, names));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "kel::sys::backtrace_probe(int)");
    EXPECT_EQ(names[1], "");
}

TEST(backtrace, symbol_name_is_cut_to_its_buffer) {
    // Four bytes hold three characters and the terminator, so the name is cut to "kel" and still
    // counts as found.
    char buffer[4];
    EXPECT_TRUE(symbol_name(reinterpret_cast<void*>(&backtrace_probe), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "kel");
}

TEST(backtrace, resolving_needs_frames) {
    std::vector<std::string> names{"kept"};
    // A null array with a nonzero count is refused with the names untouched, while a count of zero
    // succeeds and clears them.
    EXPECT_EQ(resolve_backtrace_symbols(nullptr, 3, names), boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    void* frames[1] = {};
    EXPECT_FALSE(resolve_backtrace_symbols(frames, 0, names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace sys
}  // namespace kel
