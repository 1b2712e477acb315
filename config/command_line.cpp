/*
 * Turns the daemon's arguments into a checked configuration, a text to print, or a refusal with an
 * exit code. Each option group binds its options directly to members of a configuration and takes
 * the defaults it shows from their current values, so the groups must be described before parsing
 * writes to those members. Parsing then looks for a requested text, next for a configuration file,
 * and uses the command line's own values only when neither was asked for. Values from either
 * source pass the same validation before they are handed out.
 */
#include "config/command_line.hpp"

#include "config/file.hpp"
#include "config/option_values.hpp"
#include "config/validation.hpp"
#include "config/version_banner.hpp"
#include "core/endpoint.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/program_options/parsers.hpp>

#include <cstdlib>
#include <optional>
#include <sstream>

namespace kel::config {
namespace {

namespace po = boost::program_options;

// An option bound to `member` through `parse`, showing the member's current
// value as its default.
template <typename T>
po::value_semantic* bound(T& member, option_parser<T> parse, const std::string& shown_default) {
    // The raw pointer is handed to the options description, which takes ownership through
    // add_options(). The semantic keeps the member's address, so the configuration must stay in
    // place until parsing is over.
    return new parsed_option<T>(&member, parse, shown_default);
}

template <typename T>
po::value_semantic* bound_list(std::vector<T>& member, option_parser<T> parse) {
    // `parse` reads a single element, while the bound member is the whole vector.
    return new parsed_option<T, true>(&member, parse);
}

template <typename Unsigned>
po::value_semantic* bound_count(Unsigned& member) {
    // The parser is instantiated for the member's own type, so changing a field's width in the
    // configuration changes its parser too.
    return bound(member, &parse_unsigned_option<Unsigned>, std::to_string(member));
}

std::string seconds_text(std::chrono::microseconds duration) {
    // The cast drops any fraction: 1,500,000 microseconds give "1".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// A duration as hours:minutes:seconds ("00:00:03"), whole seconds.
std::string clock_text(std::chrono::microseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    // Only minutes and seconds wrap. 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60
    // = 5, shown as "01:02:05", while 90000 seconds give "25:00:00" because hours run on past a
    // day.
    return (boost::format("%02d:%02d:%02d") % (seconds / 3600) % (seconds / 60 % 60) % (seconds % 60)).str();
}

// A path in its stream form: double quotes, with '"' and '&' escaped by '&'.
std::string quoted_text(const boost::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

po::options_description group(const char* caption) {
    // Line length and description width belong to each description object and are not inherited
    // from the one it is added to, so every group gets the same pair that parse_command_line()
    // gives the outer description.
    return po::options_description(caption, help_line_length, help_min_description_length);
}

po::options_description general_options(std::string& config_file) {
    po::options_description general = group("General options");
    general.add_options()
        ("help,h", "Display this help information.")
        ("version,v", "Display version information.");
    add_config_file_options(general, config_file);
    return general;
}

po::options_description server_options(network& net, chord& ring) {
    po::options_description server = group("Server options");
    server.add_options()
        ("address,a",
         bound(net.listen_on, &parse_endpoint_option, kel::network::endpoint_to_string(net.listen_on)),
         "The address the server listens on. Addresses should be specified in IPv4 format.\n"
         "The server listens on 127.0.0.1:2836 if this option is not specified. Broadcast addresses can NOT "
         "be used.")
        ("sessions,s", bound_count(net.server_sessions),
         "Maximum number of concurrent connections per partition allowed.")
        ("partitions,p", bound_count(net.partitions_count), "Number of partitions.")
        ("idle-duration", bound(net.idle_timeout, &parse_seconds_option, seconds_text(net.idle_timeout)),
         "Connections idleness delay in seconds.")
        ("request-timeout",
         bound(net.client_timeout, &parse_seconds_option, seconds_text(net.client_timeout)),
         "Remote requests timeout delay in seconds")
        ("peer", bound_list(ring.bootstrapping_peers, &parse_endpoint_option),
         "A peer's address within the ring.")
        ("id", bound(ring.node_id, &parse_id_option, ring.node_id.to_string()),
         "Fix the id of the daemon to the specified value")
        ("crash-word", bound(ring.stop_words.crash, &parse_text_option, ring.stop_words.crash),
         "The stop reason that crashes the daemon on purpose; empty for none.")
        ("terminate-word", bound(ring.stop_words.terminate, &parse_text_option, ring.stop_words.terminate),
         "The stop reason that terminates the daemon at once; empty for none.");
    return server;
}

po::options_description depot_options(depot& store) {
    po::options_description options = group("Depot options");
    // "sync" and "transient" take no value and are bound to no member here. parse_command_line()
    // copies their presence into the depot settings, so a new flag written this way also needs a
    // line there.
    options.add_options()
        ("root,r", bound(store.root, &parse_path_option, store.root.string()), "Root directory for depot.")
        ("sync", "Sync every disk write.")
        ("replication", bound_count(store.replication_factor), "Replication factor on the ring")
        ("max-depot-size", bound_count(store.max_bytes),
         "The maximum allowed size for the depot, in bytes. 0 for no limit.")
        ("transient", "Disable persistence.");
    return options;
}

po::options_description limiter_options(limiter& limits) {
    po::options_description options = group("Limiter options");
    options.add_options()
        ("limiter-max-entries-count", bound_count(limits.max_in_entries_count),
         "The maximum number of entries allowed in memory")
        ("limiter-max-bytes", bound_count(limits.max_bytes), "The maximum number of bytes allowed in memory");
    return options;
}

std::string help_text(const po::options_description& options) {
    std::ostringstream text;
    text << options << "\n";
    return text.str();
}

// The text asked for instead of a run, if any.
std::optional<std::string> requested_text(const po::variables_map& given, const po::options_description& options) {
    // The order settles combined requests: help wins over version, and version over gen-config.
    // Counting works because these options have no default, so they are in the map only when
    // given, and the short forms -h and -v are stored under the long names.
    if (help_requested(given)) return version_banner(daemon_title) + "\n" + help_text(options);
    if (version_requested(given)) return version_banner(daemon_title);
    // The defaults, whatever else the command line says.
    if (gen_config_requested(given)) return "\n" + to_json_text(configuration()) + "\n";
    return std::nullopt;
}

std::optional<refusal> load_file(const std::string& config_file, configuration& loaded) {
    std::string failed_member;
    // `loaded` may be partly filled when this fails, so the caller must use it only when no
    // refusal comes back.
    if (auto error = load_configuration_file(config_file, loaded, &failed_member)) {
        std::string explanation = "Could not load the configuration file " + config_file + ": " + error.message();
        // Which member, when the document was read but a value was refused.
        if (!failed_member.empty()) explanation += " (member " + failed_member + ")";
        return refusal{explanation + "\n", "invalid configuration file"};
    }
    return std::nullopt;
}

command_line_outcome refused(const refusal& reason, const po::options_description& options) {
    command_line_outcome outcome;
    // The explanation has to bring its own line break, as load_file() does, because "Error: "
    // follows it directly. With an empty explanation the error line stands alone.
    outcome.standard_error = reason.explanation + "Error: " + reason.reason + "\n";
    outcome.standard_output = help_text(options);
    outcome.exit_code = EXIT_FAILURE;
    return outcome;
}

}  // namespace

po::options_description logging_options(logger& logger) {
    po::options_description options = group("Logging options");
    // "log-console" is a bool_switch, which takes no value and carries its own default of false.
    // Notifying therefore writes the member even when the option is absent.
    options.add_options()
        ("log-file,l", bound_list(logger.log_files, &parse_path_option),
         "One or more files to log messages to.")
        ("log-dump", bound(logger.dump_file, &parse_path_option, quoted_text(logger.dump_file)),
         "Path to the system error dump file.")
        ("log-console,o", po::bool_switch(&logger.log_to_console), "Write log messages to console.")
        ("log-level", bound(logger.log_level, &parse_log_level_option, log::level_name(logger.log_level)),
         "Maximum detail level of log output. Must be one of:\n"
         "    detailed  (most output)\n"
         "    debug\n"
         "    info\n"
         "    warning\n"
         "    error\n"
         "    panic     (least output)")
        ("log-flush-interval",
         bound(logger.flush_interval, &parse_seconds_option, clock_text(logger.flush_interval)),
         "How frequently log messages are flushed to output, in seconds.");
    return options;
}

void add_config_file_options(po::options_description& options, std::string& config_file) {
    // Cleared before binding because the string's current content becomes the option's default. An
    // empty name is how parse_command_line() recognises that no file was given.
    config_file.clear();
    options.add_options()
        ("gen-config", "Generates default config file to output and exits.")
        ("config,c", po::value<std::string>(&config_file)->default_value(config_file),
         "Load configuration from a file. Command line options will be ignored.");
}

void describe_options(po::options_description& options, configuration& config, std::string& config_file) {
    // Groups appear in the help in the order they are added. The description keeps copies of them,
    // so the temporaries may go, but `config` and `config_file` are held by address and must
    // outlive the parsing.
    options.add(general_options(config_file))
        .add(server_options(config.local.network, config.local.chord))
        .add(depot_options(config.global.depot))
        .add(limiter_options(config.global.limiter))
        .add(logging_options(config.local.logger));
}

bool help_requested(const po::variables_map& given) { return given.count("help") != 0; }
bool version_requested(const po::variables_map& given) { return given.count("version") != 0; }
bool gen_config_requested(const po::variables_map& given) { return given.count("gen-config") != 0; }

command_line_outcome parse_command_line(const sys::memory_usage& memory, int argc, const char* const argv[]) {
    configuration result;
    std::string config_file;
    po::options_description options("Options", help_line_length, help_min_description_length);
    // Must run while `result` still holds its defaults, since the default texts shown in the help
    // are made here.
    describe_options(options, result, config_file);
    po::variables_map given;
    try {
        // store() collects the values in the map, and notify() then passes them on to what the
        // options are bound to. Until notify() has run, `config_file` is still empty. Unknown
        // options and malformed values end in the handler below.
        po::store(po::parse_command_line(argc, argv, options), given);
        po::notify(given);
    } catch (const po::error& failure) {
        return refused({"", failure.what()}, options);
    }
    command_line_outcome outcome;
    // Answered before any file is opened or value validated, so "--help" together with "--config"
    // and an unreadable file still prints the help. A command line that does not parse has already
    // been refused above.
    if (auto text = requested_text(given, options)) {
        outcome.standard_output = std::move(*text);
        return outcome;
    }
    // The name is tested rather than given.count("config"), which is 1 even without the option
    // because the option has a default value.
    if (!config_file.empty()) {
        // A file replaces everything the command line said.
        configuration loaded;
        // Loading goes into a fresh object instead of `result`, so no command line value can
        // remain in settings that the file leaves out.
        if (auto refusal = load_file(config_file, loaded)) return refused(*refusal, options);
        result = std::move(loaded);
    } else {
        // These two flags reach the configuration only on this branch; with a file, its own values
        // for them stand.
        result.global.depot.transient = given.count("transient") != 0;
        result.global.depot.sync = given.count("sync") != 0;
    }
    // Placed after both branches so that settings from a file are checked just like those from the
    // command line.
    if (auto refusal = validate_configuration(memory, result)) return refused(*refusal, options);
    outcome.configuration = std::move(result);
    return outcome;
}

}  // namespace kel::config
