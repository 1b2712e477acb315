/*
 * Checks reading and writing of configurations as JSON, first on text in memory and then through
 * files in a test directory. The document tests run texts over the defaults and look at both the
 * error and the members afterwards, because a failed read may have changed some of them. Round
 * trips compare the generated text of two configurations. The file tests add what only a file can
 * cause, such as a missing path, an empty file or a large size.
 */
#include "config/file.hpp"

#include "config/document.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <functional>

namespace kel::config {
namespace {

namespace ip = boost::asio::ip;
using boost::system::errc::invalid_argument;

// Equality is judged on the generated text, which spares a comparison operator for each record.
bool same(const configuration& a, const configuration& b) { return to_json_text(a) == to_json_text(b); }

// One text with its expected error and a check of the resulting configuration, which runs for
// refused texts too.
struct document_case {
    const char* name;
    std::string text;
    boost::system::error_code expected;
    std::function<void(const configuration&)> check;
};

TEST(configuration_document, reads_members_over_the_defaults) {
    const auto invalid = make_error_code(invalid_argument);
    // Suits both refused texts and accepted ones that set nothing, such as those with only unknown
    // keys.
    const auto unchanged = [](const configuration& c) { EXPECT_TRUE(same(c, configuration())); };
    // Several rows sit at number limits. 4294967297 would become 1 if cut to 32 bits, so it must
    // be refused. An unsigned 64-bit member takes -1 as its bit pattern, 2^64 - 1, yet the same
    // value in plain decimal exceeds the integer range, is parsed as a double and is refused. In
    // the row where "local" fails, "global" comes first in the text but is still not applied,
    // because reading follows declaration order.
    const document_case cases[] = {
        {"empty object", "{}", {}, unchanged},
        {"root is an array", "[]", invalid, unchanged},
        {"root is a string", "\"x\"", invalid, unchanged},
        {"section not an object", R"({"local": 1})", invalid, unchanged},
        {"undeclared and miscased keys ignored", R"({"local": {"user": {"Daemon": true}}, "other": 1})", {},
         unchanged},
        {"local fails, global not read",
         R"({"global": {"depot": {"sync": true}}, "local": {"user": {"daemon": "yes"}}})", invalid, unchanged},
        {"members before the failure are read",
         R"({"local": {"network": {"server_sessions": 7, "listen_on": "nohost"}}})", invalid,
         [](const configuration& c) { EXPECT_EQ(c.local.network.server_sessions, 7u); }},
        {"flush interval in seconds", R"({"local": {"logger": {"flush_interval": 10}}})", {},
         [](const configuration& c) { EXPECT_EQ(c.local.logger.flush_interval, std::chrono::seconds(10)); }},
        {"durations", R"({"local": {"network": {"idle_timeout": -5, "client_timeout": 2147483647}}})", {},
         [](const configuration& c) {
             // The document accepts a negative duration, which the command line refuses.
             EXPECT_EQ(c.local.network.idle_timeout, std::chrono::seconds(-5));
             // 2^31 - 1 seconds is the greatest duration accepted; the next row goes one beyond
             // it.
             EXPECT_EQ(c.local.network.client_timeout, std::chrono::seconds(2147483647));
         }},
        {"duration beyond 32 bits", R"({"local": {"network": {"idle_timeout": 2147483648}}})", invalid,
         unchanged},
        {"unsigned 32 at its limit", R"({"local": {"network": {"server_sessions": 4294967295}}})", {},
         [](const configuration& c) { EXPECT_EQ(c.local.network.server_sessions, 4294967295u); }},
        {"unsigned 32 beyond its limit", R"({"local": {"network": {"partitions_count": 4294967297}}})", invalid,
         unchanged},
        {"negative unsigned 32", R"({"local": {"network": {"server_sessions": -1}}})", invalid, unchanged},
        {"negative unsigned 64 keeps its bits", R"({"global": {"depot": {"max_bytes": -1}}})", {},
         [](const configuration& c) { EXPECT_EQ(c.global.depot.max_bytes, 18446744073709551615u); }},
        {"unsigned 64 beyond the integer range is a double",
         R"({"global": {"depot": {"max_bytes": 18446744073709551615}}})", invalid, unchanged},
        {"integer member given a fraction", R"({"global": {"limiter": {"max_bytes": 2.5}}})", invalid, unchanged},
        {"boolean given an integer", R"({"local": {"user": {"daemon": 1}}})", invalid, unchanged},
        {"log level read as a number", R"({"local": {"logger": {"log_level": 3}}})", {},
         [](const configuration& c) { EXPECT_EQ(c.local.logger.log_level, log::log_level::warning); }},
        {"log files replace the list", R"({"local": {"logger": {"log_files": ["a.log", "C:\\data\\b.log"]}}})", {},
         [](const configuration& c) {
             // The doubled backslashes in the raw string are JSON escapes, so the path holds
             // single ones, as does the C++ literal here.
             EXPECT_EQ(c.local.logger.log_files,
                       (std::vector<boost::filesystem::path>{"a.log", "C:\\data\\b.log"}));
         }},
        {"log files given a string", R"({"local": {"logger": {"log_files": "a.log"}}})", invalid, unchanged},
        {"log files with a non-string element", R"({"local": {"logger": {"log_files": ["a", 1]}}})", invalid,
         unchanged},
        {"peers", R"({"local": {"chord": {"bootstrapping_peers": ["10.0.0.1:2836", "[::1]:7"]}}})", {},
         [](const configuration& c) {
             // A failed assertion leaves only this lambda, which is enough to protect the index
             // below.
             ASSERT_EQ(c.local.chord.bootstrapping_peers.size(), 2u);
             EXPECT_EQ(kel::network::endpoint_to_string(c.local.chord.bootstrapping_peers[1]), "[::1]:7");
         }},
        {"peer without a port", R"({"local": {"chord": {"bootstrapping_peers": ["10.0.0.1"]}}})", invalid,
         unchanged},
        {"malformed node id", R"({"local": {"chord": {"node_id": "zz"}}})",
         make_error_code(serialization_error::unexpected_byte), unchanged},
        {"IPv6 listen endpoint", R"({"local": {"network": {"listen_on": "[::1]:2836"}}})", {},
         [](const configuration& c) {
             EXPECT_EQ(c.local.network.listen_on, ip::tcp::endpoint(ip::make_address("::1"), 2836));
         }},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this round, including those raised inside the
        // check.
        SCOPED_TRACE(c.name);
        // Made anew for each row, so values from one text cannot leak into the next.
        configuration config;
        EXPECT_EQ(parse_configuration(c.text, config), c.expected);
        // Runs even after an error, to show which members were set before the failure.
        c.check(config);
    }
}

// The `.invalid` domain is reserved and never resolves. Which error the resolver gives depends on
// the system, so the test asks only that there is one and that it differs from the error for a
// malformed text.
TEST(configuration_document, unresolvable_host_gives_the_resolver_error) {
    configuration config;
    const auto error = parse_configuration(R"({"local": {"network": {"listen_on": "no-such-host.invalid:1"}}})", config);
    EXPECT_TRUE(error);
    EXPECT_NE(error, boost::system::errc::invalid_argument);
}

// Every member, set away from its default, survives writing and reading.
TEST(configuration_document, round_trips_every_member) {
    configuration source;
    source.local.user.daemon = true;
    source.local.logger.log_level = log::log_level::panic;
    source.local.logger.flush_interval = std::chrono::seconds(7);
    // Quotes and the tab have to be escaped in JSON, so these names test the escaping as well as
    // the list.
    source.local.logger.log_files = {"a \"quoted\" name.log", "tab\there.log"};
    source.local.logger.dump_file = "C:\\dump.txt";
    source.local.logger.log_to_console = true;
    source.local.logger.log_to_syslog = true;
    source.local.network.server_sessions = 4294967295u;
    source.local.network.partitions_count = 3;
    source.local.network.idle_timeout = std::chrono::seconds(90);
    source.local.network.client_timeout = std::chrono::seconds(5);
    source.local.network.listen_on = ip::tcp::endpoint(ip::make_address("2001:db8::1"), 9);
    // A false error code means success, so this asserts that the identifier was parsed.
    ASSERT_FALSE(kel::id::parse("1-2-3-4", source.local.chord.node_id));
    source.local.chord.no_stabilization = true;
    source.local.chord.bootstrapping_peers = {ip::tcp::endpoint(ip::make_address("10.0.0.2"), 1),
                                              ip::tcp::endpoint(ip::make_address("::1"), 2)};
    // The values follow declaration order: the crash word, then the terminate word.
    source.local.chord.stop_words = {"", "end \"now\""};
    // In order: transient, sync, root, replication factor, byte limit. Reordering the record's
    // members would change what these values mean.
    source.global.depot = {true, true, "<root>", 3, 18446744073709551615u};
    source.global.limiter = {12, 34};

    configuration back;
    // `back` starts with the defaults, so a member lost on the way would keep its default and
    // differ from the source.
    ASSERT_FALSE(parse_configuration(to_json_text(source), back));
    EXPECT_EQ(to_json_text(back), to_json_text(source));
    // In plain decimal this value would be refused on reading, as the table above shows, so the
    // generated text has to carry its bits as a negative number.
    EXPECT_EQ(back.global.depot.max_bytes, 18446744073709551615u);
    EXPECT_EQ(back.local.logger.log_files, source.local.logger.log_files);
    EXPECT_EQ(back.local.chord.bootstrapping_peers, source.local.chord.bootstrapping_peers);
    // An empty word must come back empty, not as the built-in word.
    EXPECT_EQ(back.local.chord.stop_words.crash, "");
    EXPECT_EQ(back.local.chord.stop_words.terminate, "end \"now\"");
}

TEST(configuration_document, default_document_is_key_sorted_with_whole_seconds) {
    const std::string text = to_json_text(configuration());
    // Sorted keys put "global" first, although the record declares and reads "local" first.
    EXPECT_LT(text.find("\"global\""), text.find("\"local\""));
    // The comma directly after the number shows that no fraction is written, and keeps 60 from
    // matching 600.
    EXPECT_LT(text.find("\"client_timeout\": 60,"), text.find("\"idle_timeout\": 600,"));
    EXPECT_NE(text.find("\"node_id\": \"0-0-0-0\""), std::string::npos);
    EXPECT_NE(text.find("\"flush_interval\": 3,"), std::string::npos);
    EXPECT_NE(text.find("\"listen_on\": \"127.0.0.1:2836\""), std::string::npos);
}

// Gives each test its own directory object and a way to put a file with exact content into it.
class configuration_file : public ::testing::Test {
protected:
    boost::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = directory_.path() / name;
        // Binary mode keeps the bytes as given, including carriage returns. The temporary stream
        // is closed at the end of this statement, so the content is complete before the loader
        // opens the file.
        std::ofstream(path.string(), std::ios::binary) << content;
        return path;
    }

    testing::scoped_test_directory directory_;
};

TEST_F(configuration_file, loads_what_was_generated) {
    configuration changed;
    // A value other than the default proves that the file was really applied.
    changed.global.depot.replication_factor = 4;
    configuration loaded;
    ASSERT_FALSE(load_configuration_file(write("c.json", to_json_text(changed)), loaded));
    EXPECT_TRUE(same(loaded, changed));
}

TEST_F(configuration_file, windows_line_ends_are_whitespace) {
    configuration loaded;
    // Line ends stand between tokens, after the key's colon and after the last brace, so each of
    // these places is covered.
    ASSERT_FALSE(load_configuration_file(write("c.json", "{\r\n\"global\":\r\n{\"depot\": {\"sync\": true}}\r\n}\r\n"),
                                         loaded));
    EXPECT_TRUE(loaded.global.depot.sync);
}

// A zero byte would cut a name short where it meets the system or a
// parser ("zz\0/../x" would create "zz"); the whole value is refused, and
// the loader says which member it was.
TEST_F(configuration_file, refuses_zero_bytes_in_names) {
    const struct {
        const char* member;
        const char* document;
    } cases[] = {
        {"global.depot.root", R"({"global": {"depot": {"root": "zz\u0000/../x"}}})"},
        {"local.network.listen_on", R"({"local": {"network": {"listen_on": "127.0.0.1\u0000evil:2836"}}})"},
        {"local.logger.log_files", R"({"local": {"logger": {"log_files": ["a.log", "b\u0000.log"]}}})"},
        {"local.logger.dump_file", R"({"local": {"logger": {"dump_file": "dump\u0000.txt"}}})"},
        {"local.chord.node_id", R"({"local": {"chord": {"node_id": "1-2-3-4\u0000junk"}}})"},
        {"local.chord.bootstrapping_peers", R"({"local": {"chord": {"bootstrapping_peers": ["10.0.0.1\u0000x:2836"]}}})"},
    };
    for (const auto& c : cases) {
        configuration loaded;
        std::string failed_member;
        EXPECT_EQ(load_configuration_file(write("zero.json", c.document), loaded, &failed_member),
                  make_error_code(invalid_argument))
            << c.member;
        // For a list the path names the list itself, without the position of the refused element.
        EXPECT_EQ(failed_member, c.member);
    }
}

TEST_F(configuration_file, reports_the_first_error) {
    // The failures come from different stages. The missing path and the directory give the
    // system's error, and the empty file gives io_error before parsing. A file of blanks is not
    // empty, so it reaches the parser and fails there like any other malformed text.
    const struct {
        const char* name;
        boost::filesystem::path path;
        boost::system::error_code expected;
    } cases[] = {
        {"missing file", directory_.path() / "missing.json",
         boost::system::error_code(ENOENT, boost::system::system_category())},
        {"directory", directory_.path(), boost::system::error_code(EISDIR, boost::system::system_category())},
        {"empty file", write("empty.json", ""), make_error_code(boost::system::errc::io_error)},
        {"blanks only", write("blank.json", " \r\n\t"), make_error_code(invalid_argument)},
        {"not JSON", write("bad.json", "{\"local\": }"), make_error_code(invalid_argument)},
    };
    for (const auto& c : cases) {
        configuration loaded;
        // Differs from the default root, so the check below would notice a target that was reset
        // as well as one that was overwritten.
        loaded.global.depot.root = "kept";
        EXPECT_EQ(load_configuration_file(c.path, loaded), c.expected) << c.name;
        EXPECT_EQ(loaded.global.depot.root, "kept") << c.name;
    }
}

TEST_F(configuration_file, reads_large_files_whole) {
    std::string text = "{\"local\": {\"logger\": {\"log_files\": [";
    // Each entry after the first brings its own comma. The names run from "0.log" to "99999.log",
    // about 1.3 million bytes of text in all.
    for (int i = 0; i < 100000; ++i) text += (i ? ", \"" : "\"") + std::to_string(i) + ".log\"";
    text += "]}}}";
    configuration loaded;
    EXPECT_FALSE(load_configuration_file(write("large.json", text), loaded));
    // Asserted before `back` is called, since that needs a list that is not empty.
    ASSERT_EQ(loaded.local.logger.log_files.size(), 100000u);
    // The last name shows that the end of the file arrived intact.
    EXPECT_EQ(loaded.local.logger.log_files.back(), "99999.log");
}

}  // namespace
}  // namespace kel::config
