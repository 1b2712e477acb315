// The shell's command line: options "help,h", "version,v" and "daemon";
// every other word, options it does not know included, is part of one
// command, to which a standard input that is not a terminal is appended.
#pragma once

#include "shell/configuration.hpp"

#include <boost/system/error_code.hpp>

#include <string>
#include <vector>

namespace kel::sh {

constexpr const char* shell_title = "keldaran shell";

// Reads the command line into a configuration, assembling the input from the
// words and from the descriptor `input_fd` (standard input). Prints the
// banner and the options (help) or the banner (version) to standard output
// and ends the process with exit code 0 when asked to; on a command-line
// error or a failed read writes "Error: " and the reason to standard error
// and the options to standard output, and ends the process with exit code 1.
configuration parse_command_line(int argc, const char* const argv[], int input_fd);

// The words joined by single spaces; then, when `input_fd` is not a terminal
// and has bytes to read, one space and every byte read to its end. A read
// error is returned with `input` holding what was assembled so far.
boost::system::error_code assemble_input(const std::vector<std::string>& words, int input_fd,
                                         std::string& input);

}  // namespace kel::sh
