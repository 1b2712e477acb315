// The exact text of console and file log lines.
//
// Console: "HH:MM:SS.mmm", the thread id centred in 10 characters, the level
// name centred in 12, then the message and "\n" (UTC time of day).
// File: "YYYY.MM.DD-HH.MM.SS.mmm", process id, thread id (each cut to 9
// digits), the level name centred in 10 and the message up to its first zero
// byte, separated by tabs and ended by "\n"; at most 1023 characters, the
// message shortened so that the line still ends in "\n".
#pragma once

#include "core/log/packet.hpp"
#include "core/text_format.hpp"

#include <cstddef>

namespace kel::log {

constexpr std::size_t console_prefix_size = 34;
constexpr std::size_t max_file_line_size = 1023;

// The record's time, or a zero time when the clock lies outside the range a
// calendar time can hold.
text::calendar_time record_time(const log_packet& record);

// Writes the console prefix into `out`, which holds console_prefix_size chars.
void format_console_prefix(const log_packet& record, char* out);

// Writes the file line into `out`, which holds max_file_line_size chars;
// returns its length.
std::size_t format_file_line(const log_packet& record, char* out);

}  // namespace kel::log
