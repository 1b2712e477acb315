#include "core/log/setup.hpp"

#include "core/log/logger.hpp"
#include "core/log/logger_access.hpp"
#include "core/on_schedule.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

namespace kel::log {

namespace {

using flush_service = on_schedule<flush_log_task>;

// Serialises init, create_logger and shutdown, and guards the flush service.
std::mutex setup_mutex;
std::unique_ptr<flush_service> flusher;

// Adds `destination` to the current logger when `claim` lets it, then logs
// `notice`. Returns false when nothing was added.
template <typename Claim>
bool add_output(output destination, Claim claim, boost::format notice) {
    {
        const logger_access access;
        logger* instance = access.get();
        if (instance == nullptr || !claim(*instance)) return false;
        instance->add_output(std::move(destination));
    }
    log(log_level::info, std::move(notice));
    return true;
}

bool always(logger&) { return true; }

}  // namespace

void init(const config::logger& configuration) {
    {
        const logger_access access;
        if (access.get() != nullptr) return;
    }
    create_logger(configuration.log_level,
                  std::chrono::duration_cast<std::chrono::seconds>(configuration.flush_interval));
    for (const auto& path : configuration.log_files) open_file_output(path);
    if (configuration.log_to_console) open_console_output();
    if (configuration.log_to_syslog) open_syslog_output();
}

void create_logger(log_level threshold, std::chrono::seconds flush_interval) {
    std::lock_guard<std::mutex> lock(setup_mutex);
    {
        const logger_access access;
        if (access.get() != nullptr) return;
    }
    install_logger(std::make_unique<logger>(threshold));
    flusher = std::make_unique<flush_service>("asynchronous logger", flush_interval);
    // A flush thread that cannot start is logged by the service; records then
    // wait for an explicit flush or the shutdown.
    flusher->run();
}

void shutdown() {
    std::lock_guard<std::mutex> lock(setup_mutex);
    if (flusher) {
        flusher->stop();
        flusher.reset();
    }
    // Destroying the logger writes what is queued, the lines above included.
    uninstall_logger().reset();
}

void open_console_output() {
    const bool added = add_output(
        console_output(), [](logger& instance) { return instance.claim_console(); },
        boost::format("will log to the console"));
    if (added) std::fflush(stdout);
}

void open_file_output(const boost::filesystem::path& path) {
    {
        const logger_access access;
        if (access.get() == nullptr) return;
    }
    // Written as a stream writes a path: quoted, with '&' escaping quotes.
    std::ostringstream quoted;
    quoted << path;
    add_output(file_output(path), always, boost::format("will log to the file %s") % escape(quoted.str()));
}

void open_syslog_output() {
    add_output(
        syslog_output(), [](logger& instance) { return instance.claim_syslog(); },
        boost::format("will log to syslog"));
}

void add_callback_output(log_callback callback) {
    if (callback == nullptr) return;
    add_output(callback_output(callback), always,
               boost::format("will log to callback %p") % reinterpret_cast<const void*>(callback));
}

}  // namespace kel::log
