// kel_db_tool's command line: help, version, the store's directory and
// exactly one of the four operations.
#pragma once

#include "tool/configuration.hpp"

namespace kel::tool {

constexpr const char* tool_title = "keldaran tool";

// Fills `config` from the arguments and returns true when an operation can
// run. Returns false after printing the help or the version banner on
// standard output, or a complaint on standard error (with the options on
// standard output). The option library's own errors (unknown or ambiguous
// option, missing value, repeated option, positional word) are thrown.
bool parse_command_line(int argc, const char* const* argv, configuration& config);

}  // namespace kel::tool
