// The one logging call of every program.
//
// kel::log::log hands a message to the process-wide asynchronous logger when
// one exists and the level is at or above its threshold; otherwise it does
// nothing. It never fails and never waits for a console or a disk. Messages
// are boost::format objects whose arguments the caller binds before the call.
//
// Text that comes from outside the process (aliases, peer text, URLs) must
// pass through escape() before it is bound into a message, and must never be
// used as the format string itself.

#pragma once

#include <boost/format.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::log {

enum class log_level : std::int32_t {
    detailed = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    panic = 5,
};

// The level's name as configuration and log lines spell it ("detailed" ...
// "panic"); "unknown" for a value outside 0 to 5.
const char* level_name(log_level level) noexcept;

// Sets `level` from its name and returns true; returns false (leaving
// `level` unchanged) for a name that is not one of the six.
bool level_from_name(std::string_view name, log_level& level) noexcept;

// Queues `message` when a logger exists and `level` reaches its threshold.
// Callable from any thread at any time.
void log(log_level level, boost::format message);

// Writes out everything queued so far when a logger exists; returns at once
// otherwise. Callable from any thread.
void flush();

// Returns `text` with control bytes (below 0x20, and 0x7f) and backslashes
// written as \xNN, so outside text cannot forge or break log lines.
std::string escape(std::string_view text);

}  // namespace kel::log

