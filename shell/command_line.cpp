/*
 * Turns the program's arguments and its piped input into a configuration. Options the shell knows
 * are taken out first, and the remaining words and the input then form one command string. Help
 * and version requests end the process before standard input is touched, and errors in the options
 * or the reading end it through fail().
 */
#include "shell/command_line.hpp"

#include "config/command_line.hpp"
#include "config/option_values.hpp"
#include "config/version_banner.hpp"
#include "core/endpoint.hpp"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace kel::sh {

namespace {

namespace po = boost::program_options;

constexpr std::size_t input_chunk_size = 16384;

// The endpoint of --daemon; a refusal quotes the value, so that a user sees
// which of the words was taken for it.
bool parse_daemon_endpoint(const std::string& text, boost::asio::ip::tcp::endpoint& value) {
    // Either throws or returns true, so a refusal reaches the user through the catch in
    // parse_command_line.
    if (!config::parse_endpoint_option(text, value)) throw po::invalid_option_value(text);
    return true;
}

// The daemon option keeps a pointer into config, which must therefore outlive the parsing. The
// endpoint config holds at this moment also supplies the text passed to the option. The options
// description takes ownership of the object made with new.
void describe_options(po::options_description& options, configuration& config) {
    po::options_description general("General", config::help_line_length, config::help_min_description_length);
    general.add_options()
        ("help,h", "Display this help information.")
        ("version,v", "Display version information.");
    po::options_description networking("Networking", config::help_line_length,
                                       config::help_min_description_length);
    networking.add_options()
        ("daemon",
         new config::parsed_option<boost::asio::ip::tcp::endpoint>(
             &config.daemon, &parse_daemon_endpoint, network::endpoint_to_string(config.daemon)),
         "daemon's address and port to connect to");
    options.add(general).add(networking);
}

[[noreturn]] void fail(const po::options_description& options, const std::string& reason) {
    std::cerr << "Error: " << reason << std::endl;
    std::cout << options << std::endl;
    std::exit(EXIT_FAILURE);
}

}  // namespace

boost::system::error_code assemble_input(const std::vector<std::string>& words, int input_fd,
                                         std::string& input) {
    input.clear();
    for (const std::string& word : words) {
        // Tests the text so far rather than the position, so empty words at the front add no
        // space.
        if (!input.empty()) input += ' ';
        input += word;
    }
    // On a terminal the read would wait for the user to type, so the words alone are the command.
    if (::isatty(input_fd)) return {};

    char chunk[input_chunk_size];
    bool first_chunk = true;
    for (;;) {
        const ssize_t count = ::read(input_fd, chunk, sizeof chunk);
        if (count == 0) return {};
        if (count < 0) {
            // A signal interrupted the read before it got data; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return boost::system::error_code(errno, boost::system::system_category());
        }
        // Added only once bytes have arrived, so an empty input leaves no trailing space. Later
        // chunks follow directly, since a chunk may end in the middle of a word: "get" and "key"
        // with a piped "abc" give "get key abc". Without words the input starts with the space.
        if (first_chunk) input += ' ';
        first_chunk = false;
        input.append(chunk, static_cast<std::size_t>(count));
    }
}

configuration parse_command_line(int argc, const char* const argv[], int input_fd) {
    configuration config;
    po::options_description options("Allowed options", config::help_line_length,
                                    config::help_min_description_length);
    describe_options(options, config);
    std::vector<std::string> words;
    try {
        // Unknown options are let through instead of refused, because they belong to the command:
        // "get --sync key" gives those three words.
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
        po::variables_map given;
        po::store(parsed, given);
        po::notify(given);
        // Help is checked first and exits, so it wins when both options are given.
        if (config::help_requested(given)) {
            config::print_version_banner(shell_title);
            std::cout << '\n' << options << std::endl;
            std::exit(EXIT_SUCCESS);
        }
        if (config::version_requested(given)) {
            config::print_version_banner(shell_title);
            std::exit(EXIT_SUCCESS);
        }
        // Takes the unknown options and the positional words together, in the order they were
        // typed.
        words = po::collect_unrecognized(parsed.options, po::include_positional);
    } catch (const std::exception& failure) {
        fail(options, failure.what());
    }
    // On a failed read the partly assembled input is not used, because fail() does not return.
    if (const auto error = assemble_input(words, input_fd, config.input)) {
        std::cerr << "Could not read from input: " << error.message() << std::endl;
        fail(options, "i/o error");
    }
    return config;
}

}  // namespace kel::sh
