// Runs the keld program with the command lines of an operator and checks
// what it prints on each stream and how it ends.

#include "config/file.hpp"
#include "core/sys/system_info.hpp"
#include "core/testing/program_runner.hpp"
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = boost::filesystem;

// googletest builds a new fixture for each test, so the runs inside one test share directory_ but
// separate tests do not. Tests put input files there with write, then give run a command line that
// names them by bare file name, which works because keld starts in the same directory.
class keld : public ::testing::Test {
protected:
    // Runs keld in the test's directory.
    kel::testing::program_result run(const std::vector<std::string>& args) {
        kel::testing::program_options options;
        options.arguments = args;
        options.working_directory = directory_.path().string();
        const auto result = kel::testing::run_program(KELD_PROGRAM, options);
        // EXPECT rather than ASSERT: googletest's ASSERT macros return without a value, which does
        // not compile in a function that returns a result. After a time-out the caller still gets
        // a result to check.
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    fs::path write(const std::string& name, const std::string& content) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a later run of keld opens it.
        std::ofstream((directory_.path() / name).string(), std::ios::binary) << content;
        return directory_.path() / name;
    }

    static std::string banner() {
        // The version is spelled out while the build identifier comes from the code linked into
        // this test. A new version number has to be entered here by hand, and the test and keld
        // must share one build identifier.
        return std::string("keldaran daemon version 1.2.0 build ") + kel::build_identifier + "\n";
    }

    kel::testing::scoped_test_directory directory_;
};

// The default configuration exactly as an operator sees it.
std::string default_document() {
    // Compared byte for byte with what --gen-config prints, so the two leading blank lines, the
    // space after a colon that opens an object and the two spaces inside empty arrays all count.
    // Members stand in alphabetical order at each level. Only partitions_count depends on the
    // machine, hence the one computed value.
    return "\n"
           "\n"
           "{\n"
           "    \"global\": \n"
           "    {\n"
           "        \"depot\": \n"
           "        {\n"
           "            \"max_bytes\": 0,\n"
           "            \"replication_factor\": 1,\n"
           "            \"root\": \"db\",\n"
           "            \"sync\": false,\n"
           "            \"transient\": false\n"
           "        },\n"
           "        \"limiter\": \n"
           "        {\n"
           "            \"max_bytes\": 0,\n"
           "            \"max_in_entries_count\": 100000\n"
           "        }\n"
           "    },\n"
           "    \"local\": \n"
           "    {\n"
           "        \"chord\": \n"
           "        {\n"
           "            \"bootstrapping_peers\": [  ],\n"
           "            \"no_stabilization\": false,\n"
           "            \"node_id\": \"0-0-0-0\",\n"
           "            \"stop_words\": \n"
           "            {\n"
           "                \"crash\": \"tumblefoxglade\",\n"
           "                \"terminate\": \"wobblequillmarkest\"\n"
           "            }\n"
           "        },\n"
           "        \"logger\": \n"
           "        {\n"
           "            \"dump_file\": \"kel_error_dump.txt\",\n"
           "            \"flush_interval\": 3,\n"
           "            \"log_files\": [  ],\n"
           "            \"log_level\": 2,\n"
           "            \"log_to_console\": false,\n"
           "            \"log_to_syslog\": false\n"
           "        },\n"
           "        \"network\": \n"
           "        {\n"
           "            \"client_timeout\": 60,\n"
           "            \"idle_timeout\": 600,\n"
           "            \"listen_on\": \"127.0.0.1:2836\",\n"
           "            \"partitions_count\": " +
           std::to_string(kel::sys::recommended_thread_count()) +
           ",\n"
           "            \"server_sessions\": 100000\n"
           "        },\n"
           "        \"user\": \n"
           "        {\n"
           "            \"daemon\": false\n"
           "        }\n"
           "    }\n"
           "}\n";
}

// compare limits the count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing: "Opt" against "Options:" gives false.
bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The rows with several options also fix which one wins: help over version, and version over the
// generated configuration. --gen-config prints the defaults even beside --sessions 10 or a
// configuration file that does not exist; neither changes the document or makes the run fail.
TEST_F(keld, prints_what_it_is_asked_for) {
    const std::string help_head = banner() + "\nOptions:\n\nGeneral options:\n";
    const struct {
        std::vector<std::string> args;
        std::string out_prefix;
        // False for the help rows, where the option list after the prefix is not compared here.
        bool whole_output;
    } cases[] = {
        {{"-h"}, help_head, false},
        {{"--help", "--version"}, help_head, false},
        {{"-v"}, banner(), true},
        {{"--version", "--gen-config"}, banner(), true},
        {{"--gen-config"}, default_document(), true},
        {{"--gen-config", "--sessions", "10"}, default_document(), true},
        {{"--gen-config", "--config", "missing.json"}, default_document(), true},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args[0];
        EXPECT_EQ(result.standard_error, "") << c.args[0];
        if (c.whole_output) {
            EXPECT_EQ(result.standard_output, c.out_prefix) << c.args[0];
        } else {
            EXPECT_TRUE(starts_with(result.standard_output, c.out_prefix)) << result.standard_output;
        }
    }
    const std::string help = run({"-h"}).standard_output;
    std::size_t last = 0;
    for (const char* group : {"General options:", "Server options:", "Depot options:", "Limiter options:",
                              "Logging options:"}) {
        const std::size_t at = help.find(group);
        // ASSERT is needed: npos is the largest size_t, so a missing group would pass the order
        // check below.
        ASSERT_NE(at, std::string::npos) << group;
        // Starting last at 0 works for the first heading because the banner stands ahead of it, so
        // its position is above 0.
        EXPECT_GT(at, last) << group;
        last = at;
    }
}

TEST_F(keld, reports_errors_on_standard_error) {
    write("daemon_console.json", R"({"local": {"user": {"daemon": true}, "logger": {"log_to_console": true}}})");
    write("bad_level.json", R"({"local": {"logger": {"log_level": 9}}})");
    write("zero_flush.json", R"({"local": {"logger": {"flush_interval": 0}}})");
    write("bad.json", "{\"local\": ");
    write("zero_listen.json", R"({"local": {"network": {"listen_on": "127.0.0.1\u0000evil:2836"}}})");
    write("zero_root.json", R"({"global": {"depot": {"root": "zz\u0000/../x"}}})");
    write("zero_log.json", R"({"local": {"logger": {"log_files": ["kel\u0000.log"]}}})");
    const struct {
        std::vector<std::string> args;
        // The whole of standard error: a line giving the cause in some rows, then the line that
        // begins with Error. Some rows fix precedence: an unknown option is reported even beside
        // --help, and the 9 in bad_level.json is refused although --log-level info is given too.
        std::string err;
    } cases[] = {
        {{"--bogus"}, "Error: unrecognised option '--bogus'\n"},
        {{"--bogus", "--help"}, "Error: unrecognised option '--bogus'\n"},
        {{"--idle-duration", "0"}, "Error: the argument for option '--idle-duration' is invalid\n"},
        {{"--log-level", "Info"}, "Error: the argument for option '--log-level' is invalid\n"},
        {{"--sessions", "abc"}, "Error: the argument ('abc') for option '--sessions' is invalid\n"},
        {{"--transient", "--replication", "2"},
         "Replication is unavailable for transient daemons (requested a replication factor of 2).\n"
         "Error: conflicting options\n"},
        {{"--config", "missing.json"},
         "Could not load the configuration file missing.json: No such file or directory\n"
         "Error: invalid configuration file\n"},
        {{"-c", "bad.json"},
         "Could not load the configuration file bad.json: Invalid argument\nError: invalid configuration file\n"},
        {{"-c", "zero_listen.json"},
         "Could not load the configuration file zero_listen.json: Invalid argument (member "
         "local.network.listen_on)\nError: invalid configuration file\n"},
        {{"-c", "zero_root.json"},
         "Could not load the configuration file zero_root.json: Invalid argument (member global.depot.root)\n"
         "Error: invalid configuration file\n"},
        {{"-c", "zero_log.json"},
         "Could not load the configuration file zero_log.json: Invalid argument (member local.logger.log_files)\n"
         "Error: invalid configuration file\n"},
        {{"-c", "daemon_console.json"},
         "Logging to console is unavailable when daemonization is requested\nError: conflicting options\n"},
        {{"-c", "bad_level.json", "--log-level", "info"},
         "Invalid log level (9): must be between 0 (detailed) and 5 (panic)\nError: invalid option value\n"},
        {{"-c", "zero_flush.json"},
         "Invalid log flush interval (0 s): must be between 1 and 2147483647 seconds\n"
         "Error: invalid option value\n"},
        {{"--transient", "-a", "0.0.0.0:2836"},
         "A node listening on every address (0.0.0.0:2836) cannot tell its peers where to reach it: listen on one of "
         "this machine's addresses, for example 127.0.0.1:2836\nError: invalid listen address\n"},
        {{"--transient", "-a", "0.0.0.0:2836", "--id", "1-2-3-4"},
         "A node listening on every address (0.0.0.0:2836) cannot tell its peers where to reach it: listen on one of "
         "this machine's addresses, for example 127.0.0.1:2836\nError: invalid listen address\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        // The last argument names the configuration file in the -c rows, which tells them apart in
        // a failure message.
        EXPECT_EQ(result.exit_code, 1) << c.args.back();
        EXPECT_EQ(result.standard_error, c.err) << c.args.back();
        EXPECT_TRUE(starts_with(result.standard_output, "Options:\n\nGeneral options:\n")) << c.args[0];
    }
}

// The generated configuration file loads back as the built-in defaults.
// (Runs of the node itself are in keld_node_test.cpp.)
TEST_F(keld, generated_configuration_loads_as_the_defaults) {
    const fs::path generated = write("generated.json", run({"--gen-config"}).standard_output);
    kel::config::configuration loaded;
    // A true result is an error. ASSERT stops here because after a failed load the comparison
    // would say nothing about the generated file.
    ASSERT_FALSE(kel::config::load_configuration_file(generated, loaded));
    EXPECT_EQ(kel::config::to_json_text(loaded), kel::config::to_json_text(kel::config::configuration()));
}

}  // namespace
