/*
 * Reads the settings from a JSON document and writes them to one. Loading takes the whole file as
 * text, parses it, then copies the members one by one into the target, each step returning its
 * error at once. The writer builds the same nested object, so its key names must stay equal to
 * those the readers look up: a key renamed on one side only would be ignored as unknown when read
 * back.
 */
#include "httpd/configuration.hpp"

#include "core/raw_file.hpp"
#include "config/file.hpp"
#include "config/json/parser.hpp"
#include "config/json_values.hpp"

#include <chrono>

namespace kel::httpd {
namespace {

using boost::system::error_code;
using www::json::structure;
using www::json::value;

error_code invalid_argument() { return make_error_code(boost::system::errc::invalid_argument); }

// An absent key leaves the member as it is.
template <typename T>
error_code read_member(const structure& object, const char* key, T& member) {
    const value* found = www::json::find_member(object, key);
    return found ? config::value_from_json(*found, member) : error_code();
}

// Keeps the low 16 bits of the integer: 65537 gives 1, 65536 gives 0 and -1 gives 65535. A 0 is
// accepted here and refused later by the command line's check.
error_code read_threads(const structure& object, std::uint16_t& threads) {
    const value* found = www::json::find_member(object, "threads");
    if (!found) return {};
    if (found->index() != value::integer) return invalid_argument();
    threads = static_cast<std::uint16_t>(found->get<std::int64_t>() & 0xffff);
    return {};
}

// An absent section is no error and leaves the logger's defaults. The assignments inside the
// conditions are meant: each stores the error and returns if it is set.
error_code read_logger(const structure& object, config::logger& logger) {
    const value* found = www::json::find_member(object, "log_config");
    if (!found) return {};
    if (found->index() != value::object) return invalid_argument();
    const structure& section = found->get<structure>();
    error_code error;
    if ((error = read_member(section, "log_level", logger.log_level))) return error;
    if ((error = read_member(section, "flush_interval", logger.flush_interval))) return error;
    if ((error = read_member(section, "log_files", logger.log_files))) return error;
    if ((error = read_member(section, "dump_file", logger.dump_file))) return error;
    if ((error = read_member(section, "log_to_console", logger.log_to_console))) return error;
    return read_member(section, "log_to_syslog", logger.log_to_syslog);
}

// Writes directly into the target, so an error in "threads" leaves "doc_root", "daemonize" and
// "listen_on" already changed. A caller that must keep its old settings has to load into a
// separate object, as the command line does.
error_code read_document(const value& document, configuration& target) {
    if (document.index() != value::object) return invalid_argument();
    const structure& root = document.get<structure>();
    error_code error;
    if ((error = read_member(root, "doc_root", target.doc_root))) return error;
    if ((error = read_member(root, "daemonize", target.daemonize))) return error;
    if ((error = read_member(root, "listen_on", target.listen_on))) return error;
    if ((error = read_threads(root, target.threads))) return error;
    if ((error = read_member(root, "remote_node", target.remote_node))) return error;
    return read_logger(root, target.log_config);
}

}  // namespace

// Sets only the two endpoints; the other members take their defaults from the declaration.
configuration::configuration()
    : listen_on(boost::asio::ip::make_address("127.0.0.1"), 8080),
      remote_node(boost::asio::ip::make_address("127.0.0.1"), 2836) {}

error_code load_configuration_file(const boost::filesystem::path& path, configuration& target) {
    error_code error;
    const std::string text = sys::read_whole_file(path, error);
    // The read error has to be tested before the emptiness check below, which would otherwise turn
    // a missing file into an I/O error.
    if (error) return error;
    // An empty file is a failed read, not a document that does not parse.
    if (text.empty()) return make_error_code(boost::system::errc::io_error);
    value document;
    if ((error = www::json::parse(text, document))) return error;
    return read_document(document, target);
}

value configuration_to_json(const configuration& source) {
    using config::value_to_json;
    const config::logger& logger = source.log_config;
    structure log_config;
    www::json::set_member(log_config, {"log_level", value_to_json(logger.log_level)});
    www::json::set_member(log_config,
                          {"flush_interval", value_to_json(logger.flush_interval)});
    www::json::set_member(log_config, {"log_files", value_to_json(logger.log_files)});
    www::json::set_member(log_config, {"dump_file", value_to_json(logger.dump_file)});
    www::json::set_member(log_config, {"log_to_console", value_to_json(logger.log_to_console)});
    www::json::set_member(log_config, {"log_to_syslog", value_to_json(logger.log_to_syslog)});

    structure root;
    www::json::set_member(root, {"doc_root", value_to_json(source.doc_root)});
    www::json::set_member(root, {"daemonize", value_to_json(source.daemonize)});
    www::json::set_member(root, {"listen_on", value_to_json(source.listen_on)});
    // Widening keeps the value within 0 to 65535, so the mask in read_threads gives the same
    // number back.
    www::json::set_member(root, {"threads", value_to_json(static_cast<std::uint32_t>(source.threads))});
    www::json::set_member(root, {"remote_node", value_to_json(source.remote_node)});
    // The section is moved into the root, so its members must all be set before this point.
    www::json::set_member(root, {"log_config", value(std::move(log_config))});
    return value(std::move(root));
}

}  // namespace kel::httpd
