// The command line of the bench drivers, read with Boost.Program_options.
#pragma once

#include <boost/program_options.hpp>

#include <cstdlib>
#include <iostream>

namespace kel::bench {

// Stores the command line into the values `options` names; with "help"
// given, prints the options and exits. Throws what the parser throws.
inline void read_command_line(int argc, char** argv, const boost::program_options::options_description& options) {
    boost::program_options::variables_map given;
    boost::program_options::store(boost::program_options::parse_command_line(argc, argv, options), given);
    boost::program_options::notify(given);
    if (given.count("help") == 0) return;
    std::cout << options << std::endl;
    std::exit(0);
}

}  // namespace kel::bench
