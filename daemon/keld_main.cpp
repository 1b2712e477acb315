// keld: the server node.
//
// Until the logger runs, failures go to standard error and end the program
// with exit code 1. From the start-up banner on they are logged (the line
// that says why a start failed also on standard error, unless the log goes
// to the console), and the program ends through the common teardown: 0
// after a run, 1 when the node could not be built or started, -3 after the
// abort signal. The stop signals stay caught until the process ends.

#include "chord/ring_configuration.hpp"
#include "config/command_line.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/on_schedule.hpp"
#include "core/sys/allocator_caches.hpp"
#include "core/sys/daemonize.hpp"
#include "core/sys/fault_handler.hpp"
#include "core/sys/process_handlers.hpp"
#include "core/sys/process_limits.hpp"
#include "core/sys/system_info.hpp"
#include "core/text_format.hpp"
#include "daemon/run_control.hpp"
#include "daemon/simple_node.hpp"
#include "daemon/startup.hpp"

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

constexpr std::uint64_t stack_size = 16 * 1024 * 1024;

// Never destroyed: the abort handler and the stop signals it watches may use
// it until the process ends, and the signals stay caught until then.
kel::daemon& controller = *new kel::daemon();

// A start that fails says why: in the log, to the command that waits for a
// daemon, and on standard error unless the console shows the log already.
// After the abort signal, the abort is the reason, whatever failed after it.
void report_failed_start(const kel::config::configuration& configuration, kel::sys::start_report& report,
                         kel::log::log_level level, std::string reason) {
    if (controller.aborted()) {
        level = kel::log::log_level::panic;
        reason = "an error caused the application to abort";
    }
    kel::log::log(level, boost::format("%s") % reason);
    if (!configuration.local.logger.log_to_console) std::cerr << reason << std::endl;
    report.failed(reason);
}

// Detaches from the terminal when the configuration asks for it; the command
// that started keld then waits for `report`. Throws
// std::runtime_error("could not daemonize") after reporting why.
void daemonize_if_asked(const kel::config::configuration& configuration, kel::sys::start_report& report) {
    if (!configuration.local.user.daemon) return;
    if (const auto error = kel::sys::daemonize(report)) {
        std::cerr << "could not daemonize: " << error.message() << std::endl;
        throw std::runtime_error("could not daemonize");
    }
}

// Builds the node, runs it until it has to stop and destroys it. Returns the
// exit code; `report` learns whether the node started.
int run_node(kel::config::configuration& configuration, const kel::sys::memory_usage& memory,
             kel::sys::start_report& report) {
    using kel::log::log_level;
    kel::log_startup_banner(memory);
    if (const auto error = kel::fetch_ring_configuration(configuration, memory, controller.stop_signal())) {
        kel::log::log(log_level::panic, boost::format("cannot obtain the ring's configuration: %s") % error.message());
        throw std::runtime_error("cannot obtain ring configuration: " + error.message());
    }
    kel::simple_node node(configuration, [] { controller.request_deferred_stop(); });
    if (const auto error = controller.start(node)) {
        report_failed_start(configuration, report, log_level::error,
                            "could not run the keldaran daemon: " + error.message());
        // A node that did not start is a failure, not a run.
        return EXIT_FAILURE;
    }
    report.started();
    // Gives freed memory back to the system while the node runs. Should its
    // thread not start (logged), the node runs on and only keeps more.
    kel::on_schedule<kel::sys::allocator_release_task> allocator_release(
        "allocator release", kel::sys::allocator_release_task::interval);
    allocator_release.run();
    controller.wait_and_stop();
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const auto error = kel::sys::set_stack_size(stack_size)) {
        std::cerr << "Could not set stack size to " << kel::text::format_size(stack_size, "B", 1024.0) << '\n'
                  << error.message() << std::endl;
        return error.value();
    }
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
    // A sanitizer's allocator refuses the setting; it is left as it is.
    kel::sys::limit_allocator_retention();

    kel::sys::memory_usage memory;
    kel::sys::get_memory_usage(memory);
    const kel::config::command_line_outcome outcome = kel::config::parse_command_line(memory, argc, argv);
    std::cerr << outcome.standard_error << std::flush;
    std::cout << outcome.standard_output << std::flush;
    if (!outcome.configuration) return outcome.exit_code;
    kel::config::configuration configuration = *outcome.configuration;

    kel::sys::start_report start_report;
    try {
        // Before any thread starts: only the calling thread survives a fork.
        daemonize_if_asked(configuration, start_report);
        kel::log::init(configuration.local.logger);
        // A dump path that cannot be used is logged; the rest is installed.
        kel::sys::install_process_handlers(configuration.local.logger.dump_file);
        kel::install_abort_handler(controller);
        controller.watch_stop_signals();
    } catch (const std::exception& e) {
        const std::string reason = std::string("error during initialization: ") + e.what();
        std::cerr << reason << std::endl;
        start_report.failed(reason);
        return EXIT_FAILURE;
    }

    int exit_code = EXIT_FAILURE;
    {
        const kel::sys::seh_translator_guard guard;
        try {
            exit_code = run_node(configuration, memory, start_report);
        } catch (const std::exception& e) {
            report_failed_start(configuration, start_report, kel::log::log_level::error,
                                std::string("exception caught: ") + e.what());
            exit_code = EXIT_FAILURE;
        }
    }
    kel::log::shutdown();
    // The abort handler is still waiting on its thread; end here with its
    // exit code, without running exit handlers under it.
    if (controller.aborted()) _exit(-3);
    return exit_code;
}
