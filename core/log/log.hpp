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

#include "core/log/level.hpp"

#include <boost/format.hpp>

#include <string>
#include <string_view>

namespace kel::log {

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

