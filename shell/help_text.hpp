// The texts of the shell's `help` and `version` commands.
#pragma once

#include <string>

namespace kel::sh {

// "Available commands:", one entry per documented command (its syntax, then
// its description indented by six spaces and wrapped before 64 columns, then
// an empty line), and the notes on expiry times and hosts.
std::string help_text();

// "kelsh version <version> build <build>" and a line feed.
std::string version_line(const char* version, const char* build);

}  // namespace kel::sh
