#include "tool/command_line.hpp"
#include "tool/operations.hpp"

#include "config/version_banner.hpp"

#include <stdexcept>

namespace kel::tool {

int run_operation(const configuration& config) {
    config::print_version_banner(tool_title);
    switch (config.operation) {
    case operation::analyze: return analyze(config);
    case operation::repair: return repair(config);
    case operation::backup: return backup(config);
    case operation::dump: return dump(config);
    case operation::none: break;
    }
    throw std::runtime_error("Unknown operation requested");
}

}  // namespace kel::tool
