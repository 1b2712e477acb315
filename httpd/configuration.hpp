// The bridge's settings, and the JSON configuration file that holds them.
//
// File: a JSON object with the keys "doc_root" (string), "daemonize"
// (bool), "listen_on" and "remote_node" ("host:port", names resolved while
// loading), "threads" (integer, taken modulo 65536) and "log_config" (an
// object: "log_level", "flush_interval" in seconds, "log_files", "dump_file",
// "log_to_console", "log_to_syslog"). Absent keys keep their value, unknown
// keys are ignored; a value of the wrong kind is invalid_argument.
#pragma once

#include "config/json/value.hpp"
#include "core/log/config.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace kel::httpd {

struct configuration {
    configuration();

    std::string doc_root = "html";
    bool daemonize = false;  // only refuses console logging
    boost::asio::ip::tcp::endpoint listen_on;
    std::uint16_t threads = 1;
    boost::asio::ip::tcp::endpoint remote_node;
    config::logger log_config;
};

// Reads the file at `path` over `target`. Reading stops at the first error,
// which is returned; members read before it keep their new values. A file
// that cannot be read gives the system's error, an empty one io_error.
boost::system::error_code load_configuration_file(const boost::filesystem::path& path, configuration& target);

// The document load_configuration_file reads back to the same settings.
www::json::value configuration_to_json(const configuration& source);

}  // namespace kel::httpd
