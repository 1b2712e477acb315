/*
 * Passes messages and flushes to the process-wide logger if there is one, and makes outside text
 * fit for a log line. The access object lives until each call returns, covering the whole use of
 * the pointer.
 */
#include "core/log/log.hpp"

#include "core/log/logger.hpp"
#include "core/log/logger_access.hpp"

#include <unistd.h>

#include <cstdio>

namespace kel::log {

void log(log_level level, boost::format message) {
    const logger_access access;
    logger* instance = access.get();
    if (instance == nullptr || level < instance->threshold()) return;
    instance->push_packet(level, message, static_cast<std::uint32_t>(::gettid()),
                          static_cast<std::uint32_t>(::getpid()));
}

void flush() {
    const logger_access access;
    if (logger* instance = access.get()) instance->flush();
}

std::string escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes such as 0xc3 would be negative and wrongly count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace kel::log
