// The logger section of a program's configuration.
//
// Defined here so that the logger depends on nothing above core; the
// configuration reads, writes and validates it as part of its local record.
#pragma once

#include "core/log/level.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <vector>

namespace kel::config {

struct logger {
    log::log_level log_level = log::log_level::info;
    std::chrono::microseconds flush_interval = std::chrono::seconds(3);  // between two drains of the log
    std::vector<boost::filesystem::path> log_files;
    boost::filesystem::path dump_file = "kel_error_dump.txt";  // not read by the logger
    bool log_to_console = false;
    bool log_to_syslog = false;
};

}  // namespace kel::config
