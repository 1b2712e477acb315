// The process-wide logger pointer and the guard through which it is used.
//
// A logger_access marks its thread as a user of the logger for its lifetime.
// uninstall_logger() clears the pointer first and then waits until every
// access that may have seen the old logger has ended, so a late log call on
// another thread never touches a destroyed logger.
#pragma once

#include <memory>

namespace kel::log {

class logger;

class logger_access {
public:
    logger_access() noexcept;
    ~logger_access();
    logger_access(const logger_access&) = delete;
    logger_access& operator=(const logger_access&) = delete;

    // The logger, or null when none exists; valid until the access ends.
    logger* get() const noexcept { return logger_; }

private:
    unsigned slot_;
    logger* logger_;
};

// Install and uninstall are not synchronised with each other: the caller
// serialises them.

// Makes `instance` the process-wide logger. REQUIRES: none is installed.
void install_logger(std::unique_ptr<logger> instance) noexcept;

// Clears the process-wide logger and returns it once no access uses it any
// more; null when none was installed.
std::unique_ptr<logger> uninstall_logger() noexcept;

}  // namespace kel::log
