// kel_db_tool: analyzes, dumps, repairs or backs up the store of a node that
// is not running.

#include "core/application.hpp"
#include "core/console_logger.hpp"
#include "tool/command_line.hpp"
#include "tool/operations.hpp"

#include <stdexcept>

int main(int argc, char* argv[]) {
    struct config_parser {
        kel::tool::configuration operator()(int count, const char* const* arguments) const {
            kel::tool::configuration config;
            if (!kel::tool::parse_command_line(count, arguments, config)) throw std::runtime_error("invalid command line");
            return config;
        }
    };
    using frame = kel::application<config_parser, kel::console_logger>;
    frame application(argc, argv, [](const frame* self) { return kel::tool::run_operation(self->configuration()); });
    return application.run();
}
