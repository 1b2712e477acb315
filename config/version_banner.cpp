/*
 * Builds the banner line from a title and the version texts.
 */
#include "config/version_banner.hpp"

#include "core/version.hpp"

#include <iostream>

namespace kel::config {

std::string version_banner(const std::string& title) {
    return title + " version " + version_text + " build " + build_identifier + "\n";
}

// Flushes so the line is not left waiting in the buffer.
void print_version_banner(const std::string& title) { std::cout << version_banner(title) << std::flush; }

}  // namespace kel::config
