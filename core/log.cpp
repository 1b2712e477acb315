/*
 * Provides the logging entry points: level names, filtering and hand-over to the logger, flushing,
 * and escaping of outside text. log and flush each reach the logger through a logger_access of
 * their own and do nothing when it yields null. escape works on its argument alone and needs no
 * logger.
 */
#include "core/log.hpp"

#include "core/logger.hpp"
#include "core/logger_access.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

namespace kel::log {

namespace {

// Positions equal the numeric log_level values; both name lookups depend on this order.
constexpr std::array<const char*, 6> level_names = {
    "detailed", "debug", "info", "warning", "error", "panic"};

}  // namespace

const char* level_name(log_level level) noexcept {
    const auto index = static_cast<std::int32_t>(level);
    if (index < 0 || index >= static_cast<std::int32_t>(level_names.size())) return "unknown";
    return level_names[static_cast<std::size_t>(index)];
}

bool level_from_name(std::string_view name, log_level& level) noexcept {
    for (std::size_t i = 0; i < level_names.size(); ++i) {
        if (name == level_names[i]) {
            level = static_cast<log_level>(i);
            return true;
        }
    }
    return false;
}

void log(log_level level, boost::format message) {
    const logger_access access;
    logger* instance = access.get();
    if (instance == nullptr || level < instance->threshold()) return;
    // The ids are read here, on the calling thread, since gettid answers for whichever thread runs
    // it.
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
        // Where char is signed, bytes from 0x80 up would be negative without this cast and count
        // as below 0x20.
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
