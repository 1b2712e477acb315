// The levels of log messages, apart from the logging call so that the
// configuration can name a level without pulling in the message formatting.
#pragma once

#include <cstdint>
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

}  // namespace kel::log
