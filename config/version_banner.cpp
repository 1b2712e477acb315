#include "config/version_banner.hpp"

#include "core/version.hpp"

#include <iostream>

namespace kel::config {

void print_version_banner(const std::string& title) {
    std::cout << title << " version " << version_text << " build " << build_identifier << std::endl;
}

}  // namespace kel::config
