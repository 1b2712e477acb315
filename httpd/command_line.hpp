// The bridge's command line: options, help, version banner, default
// configuration file, and the checks that refuse a configuration.
#pragma once

#include "httpd/configuration.hpp"

namespace kel::httpd {

constexpr const char* bridge_title = "keldaran http daemon";

// Returns only a configuration that passed every check. Ends the process
// with status 0 after printing the help, the version banner or the default
// configuration file, and with status 1 after a refusal ("Error: " and the
// reason on standard error, the option description on standard output).
// With "config,c" the file's settings replace every other option.
configuration parse_command_line(int argc, const char* const argv[]);

}  // namespace kel::httpd
