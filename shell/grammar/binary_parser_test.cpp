/*
 * Checks the grammar from the outside: which lines become which records, and what is written to
 * standard error for the others. The helper parse runs one line, captures the report and has
 * describe flatten the record into text, so that one table can compare records of different kinds.
 * Separate tests look at what the text hides: where slices point, what survives a copy of a
 * record, and whether a large content arrives unchanged.
 */
#include "shell/grammar/binary_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kel::sh {
namespace {

// The text a record shows in the table: its kind and fields.
struct describe {
    // One overload per kind of command, because std::visit compiles only when each alternative is
    // accepted; a new command needs a line here.
    std::string operator()(const command::version&) const { return "version"; }
    std::string operator()(const command::remove_all&) const { return "remove_all"; }
    std::string operator()(const command::exit&) const { return "exit"; }
    std::string operator()(const command::help&) const { return "help"; }
    std::string operator()(const command::hop&) const { return "hop"; }
    std::string operator()(const command::remove& c) const { return "remove|" + c.alias; }
    std::string operator()(const command::get_expiry& c) const { return "get_expiry|" + c.alias; }
    std::string operator()(const command::get& c) const { return "get|" + c.alias; }
    std::string operator()(const command::prefix_get& c) const { return "prefix_get|" + c.prefix; }
    // Binds to the shared base content_record, which holds the alias and the content, so the four
    // commands of this shape need only one formatter.
    std::string operator()(const command::update& c) const { return "update|" + fields(c); }
    std::string operator()(const command::put& c) const { return "put|" + fields(c); }
    std::string operator()(const command::remove_if& c) const { return "remove_if|" + fields(c); }
    std::string operator()(const command::get_update& c) const { return "get_update|" + fields(c); }
    // Shows the new content before the comparand, in line order, so that exchanged fields would
    // fail the comparison.
    std::string operator()(const command::compare_and_swap& c) const {
        return "cas|" + c.alias + "|" + c.new_content.to_string() + "|" + c.comparand.to_string();
    }
    std::string operator()(const command::expires_from_now& c) const {
        return "expires_from_now|" + c.alias + "|" + std::to_string(c.delta);
    }
    std::string operator()(const command::expires_at& c) const {
        // Printed from the number, not from the line: the input 0018446744073709551615 appears
        // here without its leading zeros.
        return "expires_at|" + c.alias + "|" + std::to_string(c.expiry);
    }
    std::string operator()(const command::node_topology& c) const { return "node_topology|" + target(c.target); }
    std::string operator()(const command::node_status& c) const { return "node_status|" + target(c.target); }
    std::string operator()(const command::node_config& c) const { return "node_config|" + target(c.target); }
    std::string operator()(const command::stop_node& c) const {
        return "stop_node|" + target(c.target) + "|" + c.reason;
    }

    static std::string fields(const command::content_record& c) { return c.alias + "|" + c.content.to_string(); }
    // The brackets make blanks in the host visible: "my host :080" shows as "[my host ]80", which
    // proves that the trailing blank is kept.
    static std::string target(const endpoint& e) { return "[" + e.host + "]" + std::to_string(e.port); }
};

// Holds text instead of the record, because the record's slices point into a buffer that is gone
// when parse returns.
struct parse_result {
    bool parsed = false;
    std::string command;  // the record, when parsed
    std::string report;   // what the parser wrote on standard error
};

// Parses from an exact-size heap copy, so that the sanitizer sees any read
// past the line.
parse_result parse(const binary_parser& parser, const std::string& line) {
    const auto copy = std::make_unique<std::uint8_t[]>(line.size());
    std::memcpy(copy.get(), line.data(), line.size());
    command_variant command;
    parse_result result;
    // Capturing redirects standard error for the whole process, so it encloses just the parser
    // call and must be ended before the next line is parsed.
    testing::internal::CaptureStderr();
    result.parsed = parse_command(parser, copy.get(), copy.get() + line.size(), command);
    result.report = testing::internal::GetCapturedStderr();
    // Runs only after a success, since the record is unspecified otherwise, and while the copy is
    // still alive, since the slices are read here. A rejected line leaves the text empty, as the
    // table expects.
    if (result.parsed) result.command = std::visit(describe{}, command);
    return result;
}

// The newline is part of the comparison, so a second report or any additional output would fail
// the case.
std::string report(const std::string& expected) { return "parse error, expecting: " + expected + "\n"; }

TEST(binary_parser, turns_lines_into_records_or_reports) {
    struct grammar_case {
        std::string line;
        std::string command;  // empty: rejected
        std::string report;   // what follows "parse error, expecting: "; empty: no report
    };
    // The explicit length of 5 is needed because the first byte is zero; built from the plain
    // literal, the string would be empty. The blank inside also shows that whitespace does not end
    // a content.
    const std::string nul_and_ff("\x00\xff\x00 \xff", 5);
    // An expected report tells how far the parser got. "GET foo" matches no keyword and stays
    // silent; "getfoo" matches "get" and then lacks an alias; "get foo " is complete except for
    // the blank left over, hence "<eoi>". A port of 99999 fails the first argument of stop_node,
    // so the whole group is named, while a missing reason is named alone. The literal with \xff is
    // split before "b" because a hexadecimal escape would otherwise take that letter as another
    // digit.
    const std::vector<grammar_case> cases = {
        // Keywords, whitespace, prefixes.
        {"get foo", "get|foo", ""},
        {" \t get foo", "get|foo", ""},
        {"get\tfoo", "get|foo", ""},
        {"get   foo", "get|foo", ""},
        {"get foo ", "", "<eoi>"},
        {"exit   ", "exit", ""},
        {"exit\r\n", "exit", ""},
        {"hop", "hop", ""},
        {"help", "help", ""},
        {"version", "version", ""},
        {"remove_all", "remove_all", ""},
        {"getfoo", "", "<alias>"},
        {"exitfoo", "", "<eoi>"},
        {"helpme", "", "<eoi>"},
        {"versions", "", "<eoi>"},
        {"GET foo", "", ""},
        {"frobnicate", "", ""},
        {"   ", "", ""},
        {"get_update a b", "get_update|a|b", ""},
        {"get_expiry a", "get_expiry|a", ""},
        {"remove_if a b", "remove_if|a|b", ""},
        {"remove a", "remove|a", ""},
        {"prefix_get kel", "prefix_get|kel", ""},
        {"remove_ifx", "", "<expect><alias><content>"},
        // One alias: get, get_expiry, remove, prefix_get.
        {"get", "", "<alias>"},
        {"get_expiry", "", "<alias>"},
        {"remove ", "", "<alias>"},
        {"prefix_get\t", "", "<alias>"},
        // Alias and content: put, update, get_update, remove_if.
        {"put a  b", "put|a| b", ""},
        {"put a b c  ", "put|a|b c  ", ""},
        {"put a\nb\r\n", "put|a|b\r\n", ""},
        {"update a b", "update|a|b", ""},
        {"put", "", "<expect><alias><content>"},
        {"update", "", "<expect><alias><content>"},
        {"get_update ", "", "<expect><alias><content>"},
        {"remove_if", "", "<expect><alias><content>"},
        {"put a", "", "<content>"},
        {"update a", "", "<content>"},
        {"get_update a", "", "<content>"},
        {"remove_if a", "", "<content>"},
        {"put a ", "", "<native-endian binary>"},
        {"remove_if a\t", "", "<native-endian binary>"},
        // Contents take any byte; aliases stop at the first non-graphic one.
        {"put a " + nul_and_ff, "put|a|" + nul_and_ff, ""},
        {"put a\xff" "b", "", "<content>"},
        {"get caf\xc3\xa9", "", "<eoi>"},
        {"get \xc3", "", "<alias>"},
        // Compare and swap.
        {"cas a b c d", "cas|a|b|c d", ""},
        {"cas a b " + nul_and_ff, "cas|a|b|" + nul_and_ff, ""},
        {"cas", "", "<expect><alias><alias><content>"},
        {"cas a", "", "<alias>"},
        {"cas a b", "", "<content>"},
        {"cas a b ", "", "<native-endian binary>"},
        // Timestamps.
        {"expires_at a 2000000000", "expires_at|a|2000000000", ""},
        {"expires_at a 0018446744073709551615", "expires_at|a|18446744073709551615", ""},
        {"expires_from_now a 5", "expires_from_now|a|5", ""},
        {"expires_at", "", "<expect><alias><timestamp>"},
        {"expires_from_now", "", "<expect><alias><timestamp>"},
        {"expires_at a", "", "<timestamp>"},
        {"expires_at a  5", "", "<timestamp>"},
        {"expires_at a -5", "", "<timestamp>"},
        {"expires_at a +5", "", "<timestamp>"},
        {"expires_at a 18446744073709551616", "", "<timestamp>"},
        {"expires_from_now a x", "", "<timestamp>"},
        {"expires_at a 12x", "", "<eoi>"},
        // Endpoints and port limits.
        {"node_status 127.0.0.1:2836", "node_status|[127.0.0.1]2836", ""},
        {"node_status  my host :080", "node_status|[my host ]80", ""},
        {"node_config\tlocalhost:0", "node_config|[localhost]0", ""},
        {"node_topology h:65535", "node_topology|[h]65535", ""},
        {"node_status 127.0.0.1", "", "<endpoint>"},
        {"node_status 127.0.0.1:65536", "", "<endpoint>"},
        {"node_status 127.0.0.1:", "", "<endpoint>"},
        {"node_status127.0.0.1:2836", "", "<endpoint>"},
        {"node_config ::1:2836", "", "<endpoint>"},
        {"node_topology", "", "<endpoint>"},
        {"node_status h\xc3:1", "", "<endpoint>"},
        {"node_status h:1 ", "", "<eoi>"},
        // Stop node.
        {"stop_node 127.0.0.1:2836 maintenance", "stop_node|[127.0.0.1]2836|maintenance", ""},
        {"stop_node 127.0.0.1:2836 two words", "", "<eoi>"},
        {"stop_node", "", "<expect><endpoint><alias>"},
        {"stop_node 127.0.0.1:99999 x", "", "<expect><endpoint><alias>"},
        {"stop_node 127.0.0.1:2836", "", "<alias>"},
        {"stop_node 127.0.0.1:2836 ", "", "<alias>"},
    };
    // One instance serves the whole table, so accepted lines also show that an earlier rejected
    // line left nothing behind in the grammar.
    const binary_parser parser;
    for (const auto& c : cases) {
        const parse_result result = parse(parser, c.line);
        // The expected record doubles as the expected result: an empty text stands for a
        // rejection, which works because describe gives a non-empty text for each command.
        EXPECT_EQ(!c.command.empty(), result.parsed) << c.line;
        EXPECT_EQ(c.command, result.command) << c.line;
        // Accepted lines are checked as well: they must not write anything to standard error.
        EXPECT_EQ(c.report.empty() ? "" : report(c.report), result.report) << c.line;
    }
}

TEST(binary_parser, slices_point_into_the_line) {
    const binary_parser parser;
    const std::string line = "cas key new the comparand";
    // Parses the string in place, without the helper's copy, so that the addresses in the record
    // can be compared with positions in the line.
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    command_variant command;
    ASSERT_TRUE(parse_command(parser, first, first + line.size(), command));
    const auto& cas = std::get<command::compare_and_swap>(command);
    // "cas key " takes 8 bytes, so the new content starts at offset 8 and, after "new" and one
    // blank, the comparand starts at 12. The comparand runs to the end of the line, which is 25 -
    // 12 = 13 bytes with its inner blank.
    EXPECT_EQ(first + 8, cas.new_content.data());
    EXPECT_EQ(3u, cas.new_content.size());
    EXPECT_EQ(first + 12, cas.comparand.data());
    EXPECT_EQ(line.size() - 12, cas.comparand.size());
}

TEST(binary_parser, copies_keep_aliases_and_share_contents) {
    const binary_parser parser;
    const std::string line = "put alias content";
    const auto* first = reinterpret_cast<const std::uint8_t*>(line.data());
    // Lives on the heap so that it can be destroyed before the copy is examined; an alias that
    // still referred to the original would then be a use of freed memory.
    auto original = std::make_unique<command_variant>();
    ASSERT_TRUE(parse_command(parser, first, first + line.size(), *original));
    const command::put copy = std::get<command::put>(*original);
    original.reset();
    EXPECT_EQ("alias", copy.alias);
    // The content is still the same range of the line: "put alias " takes 10 bytes and "content"
    // the remaining 7. A copied record therefore depends on the line, though not on the record it
    // was copied from.
    EXPECT_EQ(first + 10, copy.content.data());
    EXPECT_EQ(7u, copy.content.size());
}

TEST(binary_parser, takes_a_large_content_whole) {
    std::string content(1 << 20, '\0');
    // Since 7 is odd, the low byte of i * 7 takes all 256 values in each run of 256 bytes. The
    // mebibyte thus holds zero bytes, whitespace and bytes above 0x7F, the ones that would end an
    // alias but must not end a content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const binary_parser parser;
    const parse_result result = parse(parser, "update big " + content);
    // Stops here on a rejection, since comparing a megabyte of text with an empty record would add
    // nothing.
    ASSERT_TRUE(result.parsed);
    EXPECT_EQ("update|big|" + content, result.command);
}

}  // namespace
}  // namespace kel::sh
