// One log record: a message rendered on the logging thread, with its time,
// level and origin, waiting in the logger's queue for the writer.
#pragma once

#include <cstdint>

namespace kel::log {

struct log_packet {
    static constexpr std::uint32_t max_text_size = 1023;

    std::int64_t timestamp;   // microseconds since 1970-01-01 00:00:00 UTC
    std::int32_t level;       // a log_level
    std::uint32_t thread_id;  // as the operating system numbers them
    std::uint32_t process_id;
    std::uint32_t size;  // bytes of text kept, at most max_text_size
    char text[max_text_size + 1];  // zero-terminated
};

}  // namespace kel::log
