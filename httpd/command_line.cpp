/*
 * Turns the program's arguments into a checked configuration, or prints something and ends the
 * process. The options are bound to the members of a default configuration, so parsing writes
 * straight into it and the defaults shown in the help come from the same object. Help, version and
 * the default file are handled first, in that order; otherwise a named configuration file replaces
 * the parsed settings and the result is checked. Failures travel as exceptions to the single
 * handler in parse_command_line, which prints the reason and the options and exits with failure.
 */
#include "httpd/command_line.hpp"

#include "config/command_line.hpp"
#include "config/json/generator.hpp"
#include "config/option_values.hpp"
#include "config/version_banner.hpp"
#include "core/endpoint.hpp"

#include <boost/program_options.hpp>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace kel::httpd {
namespace {

namespace po = boost::program_options;

po::options_description group(const char* caption) {
    return po::options_description(caption, config::help_line_length, config::help_min_description_length);
}

// The text of the target's present value is taken here, so the target must already hold its
// default. The raw pointer is handed to the options description, which owns it from then on.
po::value_semantic* endpoint_value(boost::asio::ip::tcp::endpoint& target) {
    return new config::parsed_option<boost::asio::ip::tcp::endpoint>(&target, &config::parse_endpoint_option,
                                                                     network::endpoint_to_string(target));
}

// Stores the addresses of `result`'s members and of `config_file` in the options, so both must
// outlive `options` and the notify step that writes through them.
void describe_options(po::options_description& options, configuration& result, std::string& config_file) {
    po::options_description general = group("General");
    general.add_options()
        ("help,h", "Display this help information.")
        ("version,v", "Display version information.");
    config::add_config_file_options(general, config_file);

    po::options_description networking = group("Networking");
    networking.add_options()
        ("address,a", endpoint_value(result.listen_on),
         "The address the server listens on. Addresses should be specified in IPv4 format.\n"
         "The server listens on 127.0.0.1:8080 if this option is not specified.");

    po::options_description bridge = group("Bridge");
    bridge.add_options()
        ("root,r", po::value<std::string>(&result.doc_root)->default_value(result.doc_root), "Document root")
        ("node", endpoint_value(result.remote_node), "node's address and port to collect information from");

    po::options_description performance = group("Performance");
    performance.add_options()
        ("threads,t",
         new config::parsed_option<std::uint16_t>(&result.threads, &config::parse_unsigned_option<std::uint16_t>,
                                                  std::to_string(result.threads)),
         "Number of threads to use");

    options.add(general).add(networking).add(bridge).add(performance).add(config::logging_options(result.log_config));
}

// Writes a freshly constructed configuration, not the parsed one: "--gen-config -t 8" still prints
// 1 for "threads".
void print_default_configuration() {
    boost::system::error_code error;
    // A configuration file must read back as written: a path that is not
    // UTF-8 is refused rather than rewritten.
    const std::string text =
        www::json::generate(configuration_to_json(configuration()), error, www::json::invalid_utf8::refuse);
    if (error) throw std::runtime_error("cannot write the default configuration: " + error.message());
    std::cout << '\n' << text << std::endl;
}

struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file is loaded over new defaults, not over `result`, so "-t 8" with a file that has no
// "threads" key yields 1 thread. The checks come after that replacement and so cover both sources;
// a file with 65536 threads wraps to 0 and is refused here.
configuration checked(configuration result, const std::string& config_file) {
    if (!config_file.empty()) {
        configuration loaded;
        if (const auto error = load_configuration_file(config_file, loaded)) {
            // The detailed cause is printed here, because the refusal that follows carries only a
            // general message.
            std::cerr << "Could not load the configuration file " << config_file << ": " << error.message()
                      << std::endl;
            throw refusal("invalid configuration file");
        }
        result = loaded;
    }
    if (result.threads == 0) throw refusal("invalid threads count");
    if (result.daemonize && result.log_config.log_to_console) {
        throw refusal("cannot log to console when daemonizing");
    }
    return result;
}

}  // namespace

configuration parse_command_line(int argc, const char* const argv[]) {
    configuration result;
    std::string config_file;
    po::options_description options("Allowed options", config::help_line_length,
                                    config::help_min_description_length);
    describe_options(options, result, config_file);
    try {
        po::variables_map given;
        // The empty positional description refuses every word that is not
        // an option or its value.
        const po::positional_options_description no_positional_words;
        po::store(po::command_line_parser(argc, argv).options(options).positional(no_positional_words).run(), given);
        // Storing only fills the map; notify is what writes the values into `result` and
        // `config_file`, so the steps below depend on it.
        po::notify(given);
        // The whole line has been parsed by now, so an unknown option beside "--help" is still
        // reported as an error.
        if (config::help_requested(given)) {
            config::print_version_banner(bridge_title);
            std::cout << '\n' << options << std::endl;
            std::exit(EXIT_SUCCESS);
        }
        if (config::version_requested(given)) {
            config::print_version_banner(bridge_title);
            std::exit(EXIT_SUCCESS);
        }
        // Leaves before checked() runs, so "--gen-config -t 0" succeeds.
        if (config::gen_config_requested(given)) {
            print_default_configuration();
            std::exit(EXIT_SUCCESS);
        }
        return checked(result, config_file);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        std::cout << options << std::endl;
        std::exit(EXIT_FAILURE);
    }
}

}  // namespace kel::httpd
