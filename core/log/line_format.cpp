/*
 * Turns a queued record into the text of a console prefix or a file line without allocating for
 * the text. Both formatters push their fields through a writer that knows the end of the caller's
 * buffer and cuts what does not fit, so field code needs no length checks of its own. Neither
 * result is zero-terminated: the prefix has a fixed size and the file line returns its length.
 */
#include "core/log/line_format.hpp"

#include "core/log/log.hpp"
#include "core/time_point_generator.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kel::log {

namespace {

constexpr std::size_t thread_id_width = 10;
constexpr std::size_t console_level_width = 12;
constexpr std::size_t file_level_width = 10;
constexpr std::size_t max_file_id_digits = 9;

// The view points into the caller's array, which must outlive it; ten characters hold the largest
// value, 4294967295.
std::string_view to_decimal(std::uint32_t value, char (&digits)[10]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// Appends to a fixed buffer; whatever does not fit is cut.
class line_writer {
public:
    line_writer(char* out, std::size_t capacity) : begin_(out), position_(out), end_(out + capacity) {}

    void append(std::string_view text) {
        const std::size_t n = std::min(text.size(), room());
        std::memcpy(position_, text.data(), n);
        position_ += n;
    }

    void append_spaces(std::size_t count) {
        const std::size_t n = std::min(count, room());
        std::memset(position_, ' ', n);
        position_ += n;
    }

    void append_zero_padded(std::uint32_t value, std::size_t width) {
        char buffer[10];
        const auto digits = to_decimal(value, buffer);
        // The literal supplies at most ten zeros, which bounds the width; 7 at width 3 becomes
        // "00" and "7".
        if (digits.size() < width) append(std::string_view("0000000000", width - digits.size()));
        append(digits);
    }

    // Writes width - (n + width) / 2 spaces, the text, then spaces up to width.
    void append_centred(std::string_view text, std::size_t width) {
        const std::size_t n = std::min(text.size(), width);
        // An odd space goes in front: "debug" in 12 gives 12 - 17 / 2 = 4 spaces before and 3
        // after.
        const std::size_t before = width - (n + width) / 2;
        append_spaces(before);
        append(text.substr(0, n));
        append_spaces(width - before - n);
    }

    void append_decimal(std::uint32_t value, std::size_t max_digits) {
        char buffer[10];
        append(to_decimal(value, buffer).substr(0, max_digits));
    }

    void append_date_time(const text::calendar_time& time) {
        char buffer[text::date_time_text_size];
        const char* end = text::write_date_time(time, buffer);
        append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }

    std::size_t room() const { return static_cast<std::size_t>(end_ - position_); }
    std::size_t size() const { return static_cast<std::size_t>(position_ - begin_); }

private:
    char* begin_;
    char* position_;
    char* end_;
};

}  // namespace

text::calendar_time record_time(const log_packet& record) {
    // A negative timestamp becomes a huge unsigned value here.
    return text::to_calendar_time(static_cast<std::uint64_t>(record.timestamp)).value_or(text::calendar_time{});
}

void format_console_prefix(const log_packet& record, char* out) {
    const auto time = record_time(record);
    // The fields fill the buffer exactly: 12 characters of time, 10 of thread id and 12 of level.
    line_writer line(out, console_prefix_size);
    line.append_zero_padded(time.hour, 2);
    line.append(":");
    line.append_zero_padded(time.minute, 2);
    line.append(":");
    line.append_zero_padded(time.second, 2);
    line.append(".");
    line.append_zero_padded(time.millisecond, 3);
    char thread_id[10];
    line.append_centred(to_decimal(record.thread_id, thread_id), thread_id_width);
    line.append_centred(level_name(static_cast<log_level>(record.level)), console_level_width);
}

std::size_t format_file_line(const log_packet& record, char* out) {
    // One character stays free for the end of line.
    line_writer line(out, max_file_line_size - 1);
    line.append_date_time(record_time(record));
    line.append("\t");
    line.append_decimal(record.process_id, max_file_id_digits);
    line.append("\t");
    line.append_decimal(record.thread_id, max_file_id_digits);
    line.append("\t");
    line.append_centred(level_name(static_cast<log_level>(record.level)), file_level_width);
    line.append("\t");
    // The bound on the search keeps it inside the record's text when there is no zero byte.
    line.append(std::string_view(record.text, ::strnlen(record.text, record.size)));
    const std::size_t length = line.size();
    // The writer stops at 1022 characters, so this index is at most 1022, the buffer's last.
    out[length] = '\n';
    return length + 1;
}

}  // namespace kel::log
