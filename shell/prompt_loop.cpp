#include "shell/prompt_loop.hpp"

#include "config/version_banner.hpp"
#include "shell/command_line.hpp"

#include <iostream>
#include <memory>
#include <string>

namespace kel::sh {

namespace {

const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Writes the prompt on a line of its own, after the banner or a command's
// output. A prompt that cannot be written is reported, once until one is
// written again, and leaves the stream writable: the command that follows
// is judged by its own output alone. Returns whether it was written.
bool show_prompt(bool failed, bool shown_before) {
    std::cout << std::endl;
    std::cout << (failed ? "ko" : "ok") << ":kelsh> " << std::flush;
    if (std::cout) return true;
    if (shown_before) {
        report_unwritable_output();
    } else {
        std::cout.clear();
    }
    return false;
}

bool run_interactive(const binary_parser& parser, shell& state, std::istream& lines) {
    config::print_version_banner(shell_title);
    bool failed = false;
    bool shown = true;
    std::string line;
    while (!state.exit_requested()) {
        shown = show_prompt(failed, shown);
        // A last line without its line feed is not run: the end of input
        // means leaving.
        if (!std::getline(lines, line) || lines.eof()) line = "exit";
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        failed = run_line(parser, state, bytes(line), bytes(line) + line.size());
    }
    return failed;
}

}  // namespace

bool run_line(const binary_parser& parser, shell& state, const std::uint8_t* first, const std::uint8_t* last) {
    if (first == last) return true;
    command_variant command;
    if (!parse_command(parser, first, last, command)) {
        std::cerr << "cannot parse command (type `help` for a list of supported commands)" << std::endl;
        return true;
    }
    state.run(command);
    return state.last_status() != 0;
}

int run_shell(const configuration& config, std::istream& lines) {
    std::unique_ptr<shell> state;
    try {
        state = std::make_unique<shell>(config);
    } catch (...) {
        // The library's services stop on every path, a failed start included.
        kel_uninitialize_api();
        throw;
    }
    auto parser = std::make_unique<const binary_parser>();
    const bool failed = config.input.empty()
                            ? run_interactive(*parser, *state, lines)
                            : run_line(*parser, *state, bytes(config.input), bytes(config.input) + config.input.size());
    kel_uninitialize_api();
    parser.reset();
    state.reset();
    return failed ? 1 : 0;
}

}  // namespace kel::sh
