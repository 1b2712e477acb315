// keld: the server node.

#include "config/command_line.hpp"
#include "core/sys/system_info.hpp"

#include <clocale>
#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[]) {
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");

    kel::sys::memory_usage memory;
    kel::sys::get_memory_usage(memory);
    const kel::config::command_line_outcome outcome = kel::config::parse_command_line(memory, argc, argv);
    std::cerr << outcome.standard_error << std::flush;
    std::cout << outcome.standard_output << std::flush;
    if (!outcome.configuration) return outcome.exit_code;

    std::cerr << "keld: the node cannot start yet: this build has no node" << std::endl;
    return EXIT_FAILURE;
}
