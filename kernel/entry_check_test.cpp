/*
 * Runs one table of cases through both checks, pinning the returned code, the log level and the
 * exact text. Each case starts from a fresh consistent entry, spoils it, and calls the check its
 * row names. A passing case must log nothing, a refused one exactly one line.
 */
#include "kernel/entry_check.hpp"

#include "core/log_capture.hpp"
#include "kernel/testing/entries.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kel::kernel {
namespace {

using kel::testing::buffer_of;
using kel::testing::make_entry;
using log::log_level;

TEST(entry_check, refuses_inconsistent_entries_with_one_line) {
    kel::testing::log_capture capture;
    const auto ok = boost::system::error_code();
    const auto refused = make_error_code(boost::system::errc::invalid_argument);
    struct check_case {
        const char* name;
        // Receives the key as well as the record, since some cases need an identifier that does
        // not match the alias, or one that matches a replaced alias.
        std::function<void(id&, network::entry_record&)> spoil;
        bool put;  // check_entry, else check_entry_content
        boost::system::error_code expected;
        log_level level;
        // Null when the check is expected to log nothing.
        const char* line;  // %x is the identifier
    };
    // Strings holding a zero are built with an explicit length, as a plain literal would be cut at
    // the first zero: "ab\0c" with length 4 ends in 'c' and is refused.
    const check_case cases[] = {
        {"consistent put", [](id&, network::entry_record&) {}, true, ok, log_level::detailed, nullptr},
        {"alias with only its zero",
         [](id& key, network::entry_record& r) {
             r.metadata.alias = buffer_of(std::string(1, '\0'));
             key = id::from_bytes("", 1);
         },
         true, ok, log_level::detailed, nullptr},
        {"no alias", [](id&, network::entry_record& r) { r.metadata.alias.reset(); }, true, refused, log_level::error,
         "invalid metadata alias name for %x"},
        {"empty alias", [](id&, network::entry_record& r) { r.metadata.alias = buffer_of(""); }, true, refused,
         log_level::error, "invalid metadata alias name for %x"},
        {"zero not last", [](id&, network::entry_record& r) { r.metadata.alias = buffer_of(std::string("ab\0c", 4)); },
         true, refused, log_level::error, "missing zero terminal for %x"},
        {"identifier hashed without the zero", [](id& key, network::entry_record&) { key = id::from_bytes("alias", 5); },
         true, refused, log_level::panic, "inconsistent metadata provided for %x: alias hash invalid"},
        {"no content", [](id&, network::entry_record& r) { r.content.reset(); }, true, refused, log_level::panic,
         "empty entry provided for %x"},
        {"size differs", [](id&, network::entry_record& r) { r.metadata.size = 1; r.content = buffer_of(""); }, true,
         refused, log_level::panic, "inconsistent metadata provided for %x: expected 0 got 1"},
        {"no timestamp", [](id&, network::entry_record& r) { r.metadata.xmin.time = 0; }, true, refused,
         log_level::error, "invalid timestamp for %x: 0"},
        {"update without alias", [](id&, network::entry_record& r) { r.metadata.alias.reset(); }, false, ok,
         log_level::detailed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = make_entry("alias", "content");
        c.spoil(entry.key, entry.record);
        // Drops what earlier cases logged, so that the count below is this case's own.
        capture.clear();
        const auto result = c.put ? check_entry(entry.key, entry.record) : check_entry_content(entry.key, entry.record);
        EXPECT_EQ(result, c.expected);
        const auto lines = capture.messages();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Stops the whole test on a wrong count, while the EXPECT checks let later cases run.
        ASSERT_EQ(lines.size(), 1u);
        // Formatted with the key as spoil left it, which is the one the check was given.
        EXPECT_TRUE(capture.contains(c.level, (boost::format(c.line) % entry.key).str()));
    }
}

}  // namespace
}  // namespace kel::kernel
