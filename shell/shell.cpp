#include "shell/shell.hpp"

#include "shell/executors.hpp"
#include "shell/kel_exception.hpp"

#include <iostream>
#include <type_traits>
#include <variant>

namespace kel::sh {

namespace {

constexpr std::int32_t connect_timeout_ms = 60000;
constexpr int command_timeout_ms = 10000;

}  // namespace

shell::shell(const configuration& config) : connection_(connect_timeout_ms) {
    throw_if_error(connection_.connect(config.daemon.address().to_string(), config.daemon.port()));
    kel_set_option(connection_.handle(), kel_o_operation_timeout, command_timeout_ms);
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
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    } catch (const kel_exception& failure) {
        std::cerr << failure.what();
        const std::string detail = failure.system_detail();
        if (!detail.empty()) std::cerr << ": " << detail;
        std::cerr << std::endl;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
    }
}

}  // namespace kel::sh
