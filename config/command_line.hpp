// The daemon's command line: the option table, help, version banner, default
// configuration generation, loading a configuration file, and validation.
#pragma once

#include "config/configuration.hpp"
#include "config/validation.hpp"
#include "core/sys/system_info.hpp"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <optional>
#include <string>

namespace kel::config {

constexpr const char* daemon_title = "keldaran daemon";

// Help columns: every option group is built with these widths.
constexpr unsigned help_line_length = 80;
constexpr unsigned help_min_description_length = 40;

// What a program does with its command line: run with the configuration, or
// print the two texts and end with the exit code.
struct command_line_outcome {
    std::optional<kel::config::configuration> configuration;  // set when the program runs
    std::string standard_output;
    std::string standard_error;
    int exit_code = 0;
};

// Reads the command line (or the file it names) into a validated
// configuration. Help, the version banner or the default configuration is
// standard output with exit code 0; any error gives its explanation, "Error: "
// and the reason as standard error, the help as standard output, and exit
// code 1. Prints nothing itself. Running out of memory throws.
command_line_outcome parse_command_line(const sys::memory_usage& memory, int argc, const char* const argv[]);

// Adds the option groups General, Server, Depot, Limiter and Logging to
// `options`, each option bound to its member of `config` (whose values are
// shown as the defaults); "config,c" stores into `config_file`.
void describe_options(boost::program_options::options_description& options, configuration& config,
                      std::string& config_file);

// The "Logging options" group, bound to `logger`.
boost::program_options::options_description logging_options(logger& logger);

// Empties `config_file` and adds "gen-config" and "config,c" (into `config_file`).
void add_config_file_options(boost::program_options::options_description& options, std::string& config_file);

bool help_requested(const boost::program_options::variables_map& given);
bool version_requested(const boost::program_options::variables_map& given);
bool gen_config_requested(const boost::program_options::variables_map& given);

}  // namespace kel::config
