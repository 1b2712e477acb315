// Moving a whole configuration between a JSON file and memory.
#pragma once

#include "config/configuration.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace kel::config {

// Reads the file and parses it over `target`, which should hold the built-in
// defaults. A file that cannot be read leaves `target` untouched: the
// system's error, or io_error (generic) for an empty file. `failed_member`
// as for from_json.
boost::system::error_code load_configuration_file(const boost::filesystem::path& path, configuration& target,
                                                  std::string* failed_member = nullptr);

// Parses JSON `text` over `target`: invalid_argument for text that is not
// JSON (target untouched), else the error of reading the document.
boost::system::error_code parse_configuration(const std::string& text, configuration& target,
                                              std::string* failed_member = nullptr);

// The configuration as the JSON text that load_configuration_file reads back.
std::string to_json_text(const configuration& source);

}  // namespace kel::config
