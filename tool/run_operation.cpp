/*
 * Turns the configured operation into a result code: the banner goes out first, then one operation
 * runs, and its code stands only if standard output still accepts the flush.
 */
#include "tool/command_line.hpp"
#include "tool/operations.hpp"

#include "config/version_banner.hpp"
#include "core/log/log.hpp"

#include <iostream>
#include <stdexcept>

namespace kel::tool {

namespace {

int run_selected(const configuration& config) {
    switch (config.operation) {
    case operation::analyze: return analyze(config);
    case operation::repair: return repair(config);
    case operation::backup: return backup(config);
    case operation::dump: return dump(config);
    case operation::none: break;
    }
    // Reached through operation::none, and by a value outside the enumeration, as the switch has
    // no default.
    throw std::runtime_error("Unknown operation requested");
}

}  // namespace

int run_operation(const configuration& config) {
    config::print_version_banner(tool_title);
    const int result = run_selected(config);
    // A report that did not reach its file (a full disk) is no success.
    if (std::cout.flush()) return result;
    log::log(log::log_level::error, boost::format("cannot write to standard output"));
    return 1;
}

}  // namespace kel::tool
