/*
 * Compares whole console prefixes and file lines with literal text, so a change of padding,
 * separator or cut shows up at once. The helpers build a record by hand, without a logger, and
 * copy the formatters' unterminated output into strings.
 */
#include "core/log/line_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kel::log {
namespace {

// 2015-02-06 16:54:26.123456 UTC.
constexpr std::int64_t sample_time = 1423241666123456;

log_packet make_record(std::int32_t level, std::uint32_t thread_id, const std::string& text,
                       std::uint32_t process_id = 5678) {
    log_packet record{};
    record.timestamp = sample_time;
    record.level = level;
    record.thread_id = thread_id;
    record.process_id = process_id;
    // The cut keeps the terminator written below inside the text array.
    record.size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), log_packet::max_text_size));
    std::memcpy(record.text, text.data(), record.size);
    record.text[record.size] = '\0';
    return record;
}

std::string console_prefix(const log_packet& record) {
    char prefix[console_prefix_size];
    format_console_prefix(record, prefix);
    // The size is passed because the prefix has no terminating zero.
    return std::string(prefix, sizeof prefix);
}

std::string file_line(const log_packet& record) {
    char line[max_file_line_size];
    // The formatter runs while the arguments are evaluated, so the buffer is filled before the
    // string copies from it.
    return std::string(line, format_file_line(record, line));
}

TEST(log_line_format, centres_every_level_name) {
    struct level_case {
        std::int32_t level;
        const char* console;  // centred in 12
        const char* file;     // centred in 10
    };
    // Levels 6 and -1 lie just outside the range on either side and must give "unknown".
    const level_case cases[] = {
        {0, "  detailed  ", " detailed "}, {1, "    debug   ", "   debug  "},
        {2, "    info    ", "   info   "}, {3, "   warning  ", "  warning "},
        {4, "    error   ", "   error  "}, {5, "    panic   ", "   panic  "},
        {6, "   unknown  ", "  unknown "}, {-1, "   unknown  ", "  unknown "},
    };
    for (const auto& c : cases) {
        const auto record = make_record(c.level, 1234, "hello");
        EXPECT_EQ(std::string("16:54:26.123   1234   ") + c.console, console_prefix(record)) << c.level;
        EXPECT_EQ(std::string("2015.02.06-16.54.26.123\t5678\t1234\t") + c.file + "\thello\n",
                  file_line(record))
            << c.level;
    }
}

TEST(log_line_format, centres_thread_ids_of_every_width) {
    struct id_case {
        std::uint32_t thread_id;
        const char* console;  // centred in 10
        const char* file;     // cut to 9 digits
    };
    // Five digits in 10 leave 10 - 15 / 2 = 3 spaces before and 2 after; ten digits leave none.
    const id_case cases[] = {
        {7, "     7    ", "7"},
        {1234, "   1234   ", "1234"},
        {12345, "   12345  ", "12345"},
        {4294967295u, "4294967295", "429496729"},
    };
    for (const auto& c : cases) {
        // The ten-digit process id loses its last digit in the file line, 4000000000 becoming
        // 400000000.
        const auto record = make_record(2, c.thread_id, "m", 4000000000u);
        EXPECT_EQ(std::string("16:54:26.123") + c.console + "    info    ", console_prefix(record));
        EXPECT_EQ(std::string("2015.02.06-16.54.26.123\t400000000\t") + c.file + "\t   info   \tm\n",
                  file_line(record));
    }
}

TEST(log_line_format, file_line_stops_at_a_zero_byte) {
    // The explicit length 5 carries the zero byte into the record; without it the string would end
    // at "ab".
    const auto record = make_record(2, 1, std::string("ab\0cd", 5));
    EXPECT_EQ(5u, record.size);
    EXPECT_EQ("2015.02.06-16.54.26.123\t5678\t1\t   info   \tab\n", file_line(record));
}

TEST(log_line_format, long_file_lines_are_cut_but_still_end_the_line) {
    // The fields before the message take 42 characters, so 1022 - 42 = 980 of the x's remain in
    // front of the end of line.
    const auto record = make_record(2, 1, std::string(2000, 'x'));
    const auto line = file_line(record);
    EXPECT_EQ(max_file_line_size, line.size());
    EXPECT_EQ('\n', line.back());
    EXPECT_EQ(1u, std::count(line.begin(), line.end(), '\n'));
}

}  // namespace
}  // namespace kel::log
