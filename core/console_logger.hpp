// kel::console_logger, the logger policy of a console program frame
// (core/application.hpp): while the object lives, the process-wide logger
// runs at level info, flushed every second, with its console output on
// standard output. Destruction writes out everything still queued.
#pragma once

#include "core/log/log.hpp"
#include "core/log/setup.hpp"

#include <chrono>

namespace kel {

class console_logger {
public:
    console_logger() {
        kel::log::create_logger(kel::log::log_level::info, std::chrono::seconds(1));
        kel::log::open_console_output();
    }
    ~console_logger() { kel::log::shutdown(); }

    console_logger(const console_logger&) = delete;
    console_logger& operator=(const console_logger&) = delete;

    // The frame's own reports are of the highest level.
    void log(boost::format message) const { kel::log::log(kel::log::log_level::panic, std::move(message)); }
};

}  // namespace kel
