// The date-time text YYYY.MM.DD-HH.MM.SS.mmm of a calendar time.
//
// Every field is cut to its width and padded on the left with '0', so the
// text is always date_time_text_size characters long. The generator behind
// it (Boost.Spirit Karma) stays in the .cpp file.
#pragma once

#include "core/text_format.hpp"

#include <cstddef>

namespace kel::text {

constexpr std::size_t date_time_text_size = 23;

// Writes the text of `time` at `out`, without a terminating zero, and returns
// the end of what it wrote.
// REQUIRES: `out` has room for date_time_text_size characters.
char* write_date_time(const calendar_time& time, char* out);

}  // namespace kel::text
