/*
 * Runs word lists through the daemon's real option table with Boost.Program_options and checks
 * what lands in the configuration or which error text comes back. A shared helper registers the
 * options against a configuration supplied by the test, parses, and then lets the library write
 * the values into the bound members. Each test uses a new configuration for each parse, since
 * those writes stay in it. The help test skips parsing and looks at the printed option group
 * instead.
 */
#include "config/command_line.hpp"

#include "core/endpoint.hpp"

#include <boost/program_options/parsers.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace kel::config {
namespace {

namespace po = boost::program_options;

// Parses `args` with the daemon's option table, as the command line does
// before it decides what to print; returns the library's error text, or "".
std::string parse(std::vector<std::string> args, configuration& config) {
    // The library skips the first element as the program name, so without this insertion the first
    // real option would be lost. The list is taken by value, which leaves the caller's table
    // unchanged.
    args.insert(args.begin(), "keld");
    std::vector<const char*> argv;
    // The pointers refer to the strings inside `args`, so the list must not change from here until
    // parsing ends.
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::string config_file;
    po::options_description options("Options", help_line_length, help_min_description_length);
    // The options keep the addresses of `config` and `config_file`, which therefore have to
    // outlive the notify step below.
    describe_options(options, config, config_file);
    try {
        po::variables_map given;
        // Unknown names and values that do not convert throw here, before any bound member is
        // written.
        po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), options), given);
        // Only this step copies the converted values into the bound members.
        po::notify(given);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(command_line, binds_options_to_the_configuration) {
    configuration c;
    // The list mixes the accepted spellings: long and short names, a value after an equals sign,
    // and `--sess`, which works because it begins just one option name. A value holding a blank
    // stays whole since it is already one word. The two large numbers are the greatest accepted:
    // 2147483647 seconds and 2^64 - 1 bytes.
    ASSERT_EQ(parse({"--peer", "10.0.0.1:2836", "--peer=[::1]:7", "-l", "a.log", "--log-file", "b c.log",
                     "--sess", "10", "-p", "3", "--idle-duration", "90", "--request-timeout", "2147483647",
                     "--log-level", "warning", "--log-flush-interval", "7", "--id", "a-b-c-d", "-a",
                     "127.0.0.1:2837", "-r", "data dir", "--replication", "3", "--max-depot-size",
                     "18446744073709551615", "--limiter-max-entries-count", "5", "--limiter-max-bytes", "6",
                     "--log-dump", "d.txt", "-o", "info", "--crash-word", "down now", "--terminate-word", ""},
                    c),
              "");
    // Repeated peers are collected in the order given. The size is asserted first because the next
    // lines index the list.
    ASSERT_EQ(c.local.chord.bootstrapping_peers.size(), 2u);
    EXPECT_EQ(kel::network::endpoint_to_string(c.local.chord.bootstrapping_peers[0]), "10.0.0.1:2836");
    EXPECT_EQ(kel::network::endpoint_to_string(c.local.chord.bootstrapping_peers[1]), "[::1]:7");
    EXPECT_EQ(c.local.logger.log_files, (std::vector<boost::filesystem::path>{"a.log", "b c.log"}));
    EXPECT_EQ(c.local.network.server_sessions, 10u);
    EXPECT_EQ(c.local.network.partitions_count, 3u);
    // The member counts microseconds; chrono converts both sides to a common unit, so the
    // comparison is exact.
    EXPECT_EQ(c.local.network.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(c.local.network.client_timeout, std::chrono::seconds(2147483647));
    EXPECT_EQ(c.local.logger.log_level, log::log_level::warning);
    EXPECT_EQ(c.local.logger.flush_interval, std::chrono::seconds(7));
    EXPECT_EQ(c.local.chord.node_id.to_string(), "a-b-c-d");
    EXPECT_EQ(kel::network::endpoint_to_string(c.local.network.listen_on), "127.0.0.1:2837");
    EXPECT_EQ(c.global.depot.root, "data dir");
    EXPECT_EQ(c.global.depot.replication_factor, 3u);
    EXPECT_EQ(c.global.depot.max_bytes, 18446744073709551615u);
    EXPECT_EQ(c.global.limiter.max_in_entries_count, 5u);
    EXPECT_EQ(c.global.limiter.max_bytes, 6u);
    EXPECT_EQ(c.local.logger.dump_file, "d.txt");
    // The `info` after `-o` does not touch the level, which the check above still finds at
    // warning.
    EXPECT_TRUE(c.local.logger.log_to_console);
    EXPECT_EQ(c.local.chord.stop_words.crash, "down now");
    // An explicit empty word replaces the built-in one instead of counting as not given.
    EXPECT_EQ(c.local.chord.stop_words.terminate, "");
}

TEST(command_line, leaves_defaults_for_options_not_given) {
    configuration c;
    ASSERT_EQ(parse({}, c), "");
    EXPECT_EQ(c.local.network.listen_on.address().to_string(), "127.0.0.1");
    EXPECT_EQ(c.local.network.server_sessions, 100000u);
    EXPECT_FALSE(c.local.logger.log_to_console);
}

// The help shows the logging defaults in their text forms: the dump path
// quoted, the flush interval as a duration.
TEST(command_line, logging_help_shows_the_defaults_as_text) {
    logger defaults;
    std::ostringstream help;
    help << logging_options(defaults);
    // The searched text must stand unbroken on one help line, so this also depends on the column
    // widths. On failure the whole help is printed.
    EXPECT_NE(help.str().find("--log-dump arg (=\"kel_error_dump.txt\")"), std::string::npos) << help.str();
    EXPECT_NE(help.str().find("--log-flush-interval arg (=00:00:03)"), std::string::npos) << help.str();
    EXPECT_NE(help.str().find("--log-level arg (=info)"), std::string::npos) << help.str();
}

// The help shows the flush interval as hours:minutes:seconds; that form,
// like a count of seconds, is taken by every option in seconds.
TEST(command_line, takes_durations_in_the_form_the_help_prints) {
    // Hours may exceed two digits: 596523:14:07 is 2147482800 + 840 + 7 = 2147483647 seconds, the
    // same limit as for a plain count. Likewise 01:02:03 is 3600 + 120 + 3 = 3723.
    const struct {
        const char* text;
        std::chrono::seconds value;
    } accepted[] = {{"00:00:03", std::chrono::seconds(3)}, {"01:02:03", std::chrono::seconds(3723)},
                    {"596523:14:07", std::chrono::seconds(2147483647)}, {"3", std::chrono::seconds(3)}};
    for (const auto& a : accepted) {
        configuration config;
        EXPECT_EQ(parse({"--log-flush-interval", a.text, "--idle-duration", a.text}, config), "") << a.text;
        EXPECT_EQ(config.local.logger.flush_interval, a.value) << a.text;
        EXPECT_EQ(config.local.network.idle_timeout, a.value) << a.text;
    }
    // Zero is refused even when well formed, minutes and seconds need two digits below 60, and
    // there must be exactly three fields. 596523:14:08 is one second beyond the limit. Signs and
    // surrounding blanks are not tolerated.
    for (const char* refused : {"00:00:00", "00:60:00", "00:00:60", "00:03", "0:0:3", "00:00:3", "::", "00:00:03:00",
                                "596523:14:08", "-1:00:00", " 00:00:03", "00:00:03 "}) {
        configuration config;
        EXPECT_EQ(parse({"--log-flush-interval", refused}, config),
                  "the argument for option '--log-flush-interval' is invalid")
            << refused;
    }
}

// Numeric options quote the refused value in their message, while durations, levels, identifiers
// and endpoints name only the option. The numbers 2147483648, 4294967296 and 18446744073709551616
// are each one past the greatest accepted value. A repeated option is reported as repeated even
// when its second value would not convert, as with `-s 60 -s x`.
TEST(command_line, refuses_bad_values) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--idle-duration", "0"}, "the argument for option '--idle-duration' is invalid"},
        {{"--idle-duration", "1.5"}, "the argument for option '--idle-duration' is invalid"},
        {{"--idle-duration", "-5"}, "the argument for option '--idle-duration' is invalid"},
        {{"--idle-duration", " 90"}, "the argument for option '--idle-duration' is invalid"},
        {{"--idle-duration", ""}, "the argument for option '--idle-duration' is invalid"},
        {{"--request-timeout", "2147483648"}, "the argument for option '--request-timeout' is invalid"},
        {{"--log-flush-interval", "x"}, "the argument for option '--log-flush-interval' is invalid"},
        {{"--log-level", "WARNING"}, "the argument for option '--log-level' is invalid"},
        {{"--log-level", " info"}, "the argument for option '--log-level' is invalid"},
        {{"--sessions", "abc"}, "the argument ('abc') for option '--sessions' is invalid"},
        {{"--sessions", "-1"}, "the argument ('-1') for option '--sessions' is invalid"},
        {{"--partitions", "4294967296"}, "the argument ('4294967296') for option '--partitions' is invalid"},
        {{"--max-depot-size", "18446744073709551616"},
         "the argument ('18446744073709551616') for option '--max-depot-size' is invalid"},
        {{"--id", "not-an-id"}, "the argument for option '--id' is invalid"},
        {{"--address", "::1:2836"}, "the argument for option '--address' is invalid"},
        {{"--peer", "10.0.0.1"}, "the argument for option '--peer' is invalid"},
        {{"--address", "127.0.0.1:1", "-a", "127.0.0.1:2"},
         "option '--address' cannot be specified more than once"},
        {{"--log-level", "info", "--log-level", "debug"}, "option '--log-level' cannot be specified more than once"},
        {{"--id", "1-2-3-4", "--id", "zz"}, "option '--id' cannot be specified more than once"},
        {{"-s", "60", "-s", "x"}, "option '--sessions' cannot be specified more than once"},
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"--log", "x"}, "option '--log' is ambiguous"},
        {{"--sessions"}, "the required argument for option '--sessions' is missing"},
    };
    for (const auto& c : cases) {
        configuration config;
        const std::string error = parse(c.args, config);
        // Only the beginning is compared, because the library may append details such as the
        // candidates of an ambiguous name. An empty result, meaning the parse succeeded, gives an
        // empty prefix and fails the comparison.
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.args[0];
    }
}

}  // namespace
}  // namespace kel::config
