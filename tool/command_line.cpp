#include "tool/command_line.hpp"

#include "config/command_line.hpp"
#include "config/version_banner.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <iostream>
#include <utility>

namespace kel::tool {
namespace {

namespace po = boost::program_options;
namespace fs = boost::filesystem;

// The operation switches in the order the complaint names them.
const std::pair<const char*, operation> operation_switches[] = {
    {"analyze", operation::analyze},
    {"repair", operation::repair},
    {"backup", operation::backup},
    {"dump", operation::dump},
};

po::options_description describe_options(configuration& config) {
    po::options_description options(config::help_line_length, config::help_min_description_length);
    options.add_options()
        ("help,h", "Display this help information.")
        ("version,v", "Display version information.")
        ("database", po::value<std::string>(&config.database),
         "Directory where the database to process is located")
        ("analyze,a", "Analyze the database and output a report")
        ("repair,r", "Repair the database")
        ("backup,b", po::value<std::string>(&config.backup_directory),
         "Backup the database to the specified directory")
        ("dump,d", "Dump the database to the standard output");
    return options;
}

void print_help(const po::options_description& options) {
    config::print_version_banner(tool_title);
    std::cout << "\n" << options << std::endl;
}

// True when `destination` names `source` or a directory inside it, once both
// are made absolute with symbolic links and "." or ".." resolved as far as
// the paths exist.
bool is_same_or_inside(const std::string& source, const std::string& destination) {
    const fs::path from = fs::weakly_canonical(fs::absolute(source));
    const fs::path to = fs::weakly_canonical(fs::absolute(destination));
    auto at = to.begin();
    for (const fs::path& part : from) {
        if (part == ".") continue;  // the end of a path written with a trailing "/"
        while (at != to.end() && *at == ".") ++at;
        if (at == to.end() || *at != part) return false;
        ++at;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, const char* const* argv, configuration& config) {
    const po::options_description options = describe_options(config);
    // No positional word is expected: the empty description makes the
    // library refuse one instead of dropping it.
    const po::positional_options_description no_positional_words;
    po::variables_map given;
    po::store(po::command_line_parser(argc, argv).options(options).positional(no_positional_words).run(), given);
    po::notify(given);

    if (config::help_requested(given)) {
        print_help(options);
        return false;
    }
    if (config::version_requested(given)) {
        config::print_version_banner(tool_title);
        return false;
    }
    if (given.count("database") == 0) {
        print_help(options);
        std::cerr << "Please specify the database on which to work with the --database option" << std::endl;
        return false;
    }
    const auto selected = std::count_if(std::begin(operation_switches), std::end(operation_switches),
                                        [&](const auto& option) { return given.count(option.first) != 0; });
    if (selected != 1) {
        std::cout << options << "\n" << std::endl;
        std::cerr << "Please select one - and only one - operation amongst analyze, repair, backup and dump"
                  << std::endl;
        return false;
    }
    for (const auto& option : operation_switches) {
        if (given.count(option.first) != 0) config.operation = option.second;
    }
    // An empty path would be taken for the working directory by some calls
    // and for the file system's root by others.
    if (config.database.empty()) {
        std::cerr << "The database directory must not be empty." << std::endl;
        return false;
    }
    if (config.operation == operation::backup && config.backup_directory.empty()) {
        std::cerr << "The backup directory must not be empty." << std::endl;
        return false;
    }
    // Compared as directories, not as texts: "db/", "./db" and a link to db
    // all name db, and a destination inside the store would be written into
    // the store's own directory.
    if (config.operation == operation::backup && is_same_or_inside(config.database, config.backup_directory)) {
        std::cerr << "The backup directory must be different from the database directory." << std::endl;
        return false;
    }
    return true;
}

}  // namespace kel::tool
