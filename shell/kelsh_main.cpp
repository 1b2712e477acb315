// kelsh: the interactive shell of a keldaran cluster.

#include "core/application.hpp"
#include "shell/command_line.hpp"
#include "shell/prompt_loop.hpp"

#include <iostream>
#include <unistd.h>

namespace {

struct config_parser {
    // Standard input and output have no text mode here: bytes pass as they are.
    kel::sh::configuration operator()(int argc, const char* const* argv) const {
        return kel::sh::parse_command_line(argc, argv, STDIN_FILENO);
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    using frame = kel::application<config_parser, kel::no_logger>;
    frame shell(argc, argv, [](const frame* app) { return kel::sh::run_shell(app->configuration(), std::cin); });
    return shell.run();
}
