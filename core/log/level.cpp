/*
 * Converts levels to names and back through one table whose index is the level's number, so the
 * table must keep the order of the enumerators.
 */
#include "core/log/level.hpp"

#include <array>
#include <cstddef>

namespace kel::log {

namespace {

constexpr std::array<const char*, 6> level_names = {
    "detailed", "debug", "info", "warning", "error", "panic"};

}  // namespace

const char* level_name(log_level level) noexcept {
    const auto index = static_cast<std::int32_t>(level);
    // The level may be a cast of any integer, so both ends are checked.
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

}  // namespace kel::log
