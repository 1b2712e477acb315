// The one-line version banner of every program.
#pragma once

#include <string>

namespace kel::config {

// "<title> version 1.2.0 build <build identifier>" and a line end.
std::string version_banner(const std::string& title);

// Writes the banner to standard output.
void print_version_banner(const std::string& title);

}  // namespace kel::config
