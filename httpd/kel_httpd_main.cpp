// kel_httpd: the HTTP bridge. Serves node documents as JSON or JSONP.
#include "api/kel_api.h"
#include "core/application.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/sys/fault_handler.hpp"
#include "core/sys/process_limits.hpp"
#include "core/sys/signals.hpp"
#include "core/sys/terminate_handler.hpp"
#include "httpd/command_line.hpp"
#include "httpd/server/server.hpp"

#include <boost/system/system_error.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kel::httpd {
namespace {

// The stop signals' watcher calls the stop function while main may be
// clearing it, so both go through this guard. Cleared before the server is
// destroyed: a stop request during teardown then reaches nothing.
std::mutex stop_function_guard;
std::function<void()> stop_function;  // guarded by stop_function_guard

void set_stop_function(std::function<void()> function) {
    const std::lock_guard<std::mutex> lock(stop_function_guard);
    stop_function = std::move(function);
}

// Interrupt, break, terminal closed and shutdown arrive here, on the
// watcher's thread.
void console_control_handler(int) {
    const std::lock_guard<std::mutex> lock(stop_function_guard);
    if (stop_function) stop_function();
}

// Builds, runs and destroys the server; returns the exit status.
int serve(const configuration& settings, std::optional<sys::stop_signals>& signals) {
    std::unique_ptr<http::server3::server> server;
    std::optional<std::string> failure;
    try {
        server = std::make_unique<http::server3::server>(settings);
        set_stop_function([s = server.get()] { s->stop(); });
        if (!signals) signals.emplace(&console_control_handler);
        log::log(log::log_level::info,
                 boost::format("running keldaran http bridge version %s build %s") % kel_version() % kel_build());
        server->run();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (const boost::system::error_code& e) {
        failure = e.message();
    } catch (...) {
        failure = "unknown exception caught";
    }
    // The stop function goes first: no stop request may reach a server
    // being destroyed. A failure is logged once the server is gone.
    set_stop_function(nullptr);
    server.reset();
    if (!failure) return 0;
    log::log(log::log_level::panic, boost::format("%s") % *failure);
    return 1;
}

}  // namespace
}  // namespace kel::httpd

int main(int argc, char* argv[]) {
    using namespace kel;
    sys::install_terminate_handlers();
    sys::ignore_broken_pipe();
    sys::raise_descriptor_limit();

    httpd::configuration settings;
    try {
        settings = httpd::parse_command_line(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "cannot parse command line: " << e.what() << std::endl;
        return 1;
    }
    if (const auto error = sys::init_error_handling(settings.log_config.dump_file)) {
        std::cerr << "cannot initialize error handling: " << error.message() << std::endl;
        return error.value();
    }
    const sys::seh_translator_guard guard;
    set_program_locale();
    log::init(settings.log_config);

    // The watcher is never destroyed (destroying it would restore the default
    // actions): a stop request that arrives while the bridge tears down, or
    // after, finds no stop function instead of ending the process.
    static std::optional<sys::stop_signals>* const signals = new std::optional<sys::stop_signals>();
    const int status = httpd::serve(settings, *signals);
    // The handlers' client library ends its own service and logger.
    kel_uninitialize_api();

    sys::uninit_error_handling();
    log::shutdown();
    return status;
}
