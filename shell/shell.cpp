/*
 * Connects to the node and turns each parsed command into text on standard output or a line on
 * standard error. run() visits the variant, which selects the handler for the record's type, and
 * the handler calls the matching executor. The executor returns its whole text before a byte is
 * written, so a command that throws leaves standard output empty. The outcome stays in
 * last_status_, to be read after run().
 */
#include "shell/shell.hpp"

#include "shell/executors.hpp"
#include "shell/kel_exception.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <type_traits>
#include <variant>

namespace kel::sh {

namespace {

constexpr std::chrono::seconds connect_timeout(60);
constexpr std::chrono::milliseconds command_timeout = std::chrono::seconds(10);

}  // namespace

void report_unwritable_output() {
    // Saved first, since writing to std::cerr may change errno.
    const int error = errno;
    std::cerr << "cannot write to standard output: " << std::strerror(error) << std::endl;
    // The next command may find the output writable again.
    std::cout.clear();
}

void shell::report_lost_output() {
    // Replaces the executor's success, so that run_line reports the line as failed.
    last_status_ = kel_e_system;
    report_unwritable_output();
}

shell::shell(const configuration& config) : connection_(connect_timeout) {
    // If this throws, connection_ is already constructed and is still destroyed, which closes the
    // handle.
    throw_if_error(connection_.connect(config.daemon.address().to_string(), config.daemon.port()));
    kel_set_option(connection_.handle(), kel_o_operation_timeout, static_cast<int>(command_timeout.count()));
}

void shell::run(const command_variant& command) { std::visit(*this, command); }

template <typename Record>
void shell::operator()(const Record& record) {
    try {
        std::string text;
        if constexpr (std::is_same_v<Record, command::exit>) {
            text = execute(record, connection_, last_status_, exit_requested_);
        } else {
            text = execute(record, connection_, last_status_);
        }
        // Output lost to a full disk or a closed pipe is no success.
        if (!std::cout.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) report_lost_output();
    } catch (const kel_exception& failure) {
        // This handler must precede the one for std::exception, its base class, or the system
        // detail would be lost.
        std::cerr << failure.what();
        const std::string detail = failure.system_detail();
        if (!detail.empty()) std::cerr << ": " << detail;
        std::cerr << std::endl;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
    }
}

}  // namespace kel::sh
