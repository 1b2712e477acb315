// Setting up and shutting down the process-wide logger and its outputs.
//
// init (or create_logger) comes before other threads log; shutdown writes
// everything queued and destroys the logger. Log calls racing with shutdown
// are safe: they are either written or dropped. Outputs are added to the
// current logger; without one, the open_* functions do nothing.
#pragma once

#include "core/log/config.hpp"
#include "core/log/log.hpp"
#include "core/log/output.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>

namespace kel::log {

// Creates the logger from the configuration's logger section and adds its
// file outputs (in order), then the console and syslog outputs as asked.
// Does nothing when a logger exists. Throws std::invalid_argument for an
// empty file path, keeping the logger with the outputs added before it.
void init(const config::logger& configuration);

// Creates the logger with `threshold` and starts its flush thread, which
// drains the log every `flush_interval` (kept within one second and a
// year). Does nothing when a logger exists.
void create_logger(log_level threshold, std::chrono::seconds flush_interval);

// Stops the flush thread, writes every queued record and destroys the
// logger once no other thread is inside a log call. Does nothing without one.
void shutdown();

// Adds the console output, once per logger, and logs that it did.
void open_console_output();

// Adds an output for `path`; the same path twice gets two outputs. Throws
// std::invalid_argument for an empty path.
void open_file_output(const boost::filesystem::path& path);

// Adds the system log output, once per logger, and logs that it did.
void open_syslog_output();

// Adds an output calling `callback`; does nothing for a null callback.
void add_callback_output(log_callback callback);

// The flush thread's task: drains the process-wide logger.
struct flush_log_task {
    void execute() const { flush(); }
};

}  // namespace kel::log
