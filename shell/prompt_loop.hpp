// The shell's body: one command from the command line or standard input, or
// a prompt and one command per line until `exit` or the end of input.
#pragma once

#include "shell/configuration.hpp"
#include "shell/grammar/binary_parser.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <istream>

namespace kel::sh {

// Parses [first, last) and runs the command. True when the line did not run
// successfully: empty, not parsed (reported on standard error) or failed.
bool run_line(const binary_parser& parser, shell& state, const std::uint8_t* first, const std::uint8_t* last);

// Connects (a failure throws kel_exception), then runs `config.input` once
// when it is not empty, otherwise prints the banner and reads commands from
// `lines` after an "ok"/"ko" prompt until `exit`; the end of `lines` counts
// as `exit`. Returns the exit code: 1 when the one-shot command failed, else 0.
int run_shell(const configuration& config, std::istream& lines);

}  // namespace kel::sh
