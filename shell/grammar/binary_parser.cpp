/*
 * Parses a line of bytes into a command record with a Boost.Spirit Qi grammar. Small rules for
 * separators, aliases, contents, numbers and endpoints feed one rule per keyword, whose semantic
 * action constructs the record, and the start rule tries the keywords in order. A failed ">>" lets
 * the next alternative try, while a failed ">" commits to the keyword and throws, which the start
 * rule turns into a report on standard error and a plain rejection. All rules are built in the
 * constructor and only read while parsing.
 */
#include "shell/grammar/binary_parser.hpp"

#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/phoenix_function.hpp>
#include <boost/spirit/include/qi.hpp>

#include <iostream>

namespace kel::sh {

namespace {

namespace qi = boost::spirit::qi;
namespace phoenix = boost::phoenix;

using iterator = const std::uint8_t*;

// The parser's own byte classes, so that no locale decides what a space is.
// Deep copies: a parser expression otherwise refers to temporaries.
const auto whitespace = qi::copy(qi::standard::char_("\t\n\v\f\r "));
// Narrower than whitespace: a line end cannot separate a node keyword from its host.
const auto blank = qi::copy(qi::standard::char_("\t "));
const auto graphic = qi::copy(qi::standard::char_('\x21', '\x7e'));
// The colon has to be excluded because a Qi repetition is greedy and does not give bytes back; it
// would swallow the separator before the port. Blanks are included, so a host may contain them.
const auto host_byte = qi::copy(qi::standard::char_('\x00', '\x7f') - ':');

struct to_slice_impl {
    using result_type = slice;
    // Copies no bytes: the slice points into the parsed line and is valid only as long as the line
    // is.
    slice operator()(const boost::iterator_range<iterator>& bytes) const {
        return slice(bytes.begin(), static_cast<std::size_t>(bytes.end() - bytes.begin()));
    }
};
const phoenix::function<to_slice_impl> to_slice;

// Writes a description of an expected element: each element as "<name>"
// (a literal as its quoted text), a group followed by its members.
class description_printer {
public:
    explicit description_printer(std::ostream& out) : out_(out) {}

    // The walker calls this for each node of the description. The depth is ignored, so nested
    // groups come out flat, as in "<expect><alias><content>".
    void element(const std::string& tag, const std::string& value, int /*depth*/) const {
        if (!value.empty()) {
            out_ << '"' << value << '"';
            return;
        }
        // The library names its expectation sequence differently across versions.
        out_ << '<' << (tag == "expect_operator" ? "expect" : tag) << '>';
    }

private:
    std::ostream& out_;
};

// Called by the start rule when an expectation point fails; the positions
// are not needed, the description says all.
struct error_handler_impl {
    using result_type = void;
    void operator()(const boost::spirit::info& what) const {
        std::cerr << "parse error, expecting: ";
        description_printer printer(std::cerr);
        boost::spirit::basic_info_walker<description_printer> walker(printer, what.tag, 0);
        boost::apply_visitor(walker, what.value);
        std::cerr << std::endl;
    }
};
const phoenix::function<error_handler_impl> error_handler;

}  // namespace

// Defined here so that users of the header do not need Spirit. The rules refer to one another by
// reference, so an instance must stay where it was built.
struct binary_parser::rules : qi::grammar<iterator, command_variant()> {
    using command_rule = qi::rule<iterator, command_variant()>;

    rules() : rules::base_type(start, "kelsh binary parser") {
        using phoenix::construct;
        using qi::_1;
        using qi::_2;
        using qi::_3;
        using qi::_4;
        using qi::_val;
        using qi::lit;
        using qi::omit;
        using qi::raw;

        spaces = *whitespace;
        host = omit[+blank] >> +host_byte;
        // The 16-bit parser fails on overflow, so port 65536 makes the whole endpoint fail.
        // Leading zeros are accepted: " my host :080" gives the host "my host " and the port 80.
        endpoint = (host >> ':' >> qi::uint_parser<std::uint16_t>())[_val = construct<sh::endpoint>(_1, _2)];
        // The separator stays outside raw, so the slice covers the token alone.
        alias = omit[+whitespace] >> raw[+graphic][_val = to_slice(_1)];
        // The byte after the separator is an expectation point of its own.
        any_byte = qi::byte_;
        // Exactly one separator byte is dropped, so "put a  b" has the content " b". The eps
        // always matches, which makes the first content byte an expectation: "put a " reports
        // "<native-endian binary>", while "put a" fails at the separator and reports "<content>".
        content = omit[whitespace] >> raw[(qi::eps > any_byte) >> *qi::byte_][_val = to_slice(_1)];
        timestamp = omit[whitespace] >> qi::uint_parser<std::uint64_t>();

        // No expectation here: in "hopx" the keyword still matches, and the end-of-input check in
        // the start rule reports the rest.
        hop = (lit("hop") >> spaces)[_val = construct<command::hop>()];
        // The parentheses shape the report. The first element of a ">" sequence fails quietly, so
        // a missing alias fails the group and the outer ">" reports "<expect><alias><content>";
        // once the alias matched, a missing content is reported alone.
        get_update = lit("get_update") > (alias > content)[_val = construct<command::get_update>(_1, _2)];
        // The new content is parsed as an alias and so cannot hold whitespace, while the comparand
        // takes the rest: "cas a b c d" swaps in "b" against "c d".
        cas = lit("cas") > (alias > alias > content)[_val = construct<command::compare_and_swap>(_1, _2, _3)];
        expires_at = lit("expires_at") > (alias > timestamp)[_val = construct<command::expires_at>(_1, _2)];
        expires_from_now =
            lit("expires_from_now") > (alias > timestamp)[_val = construct<command::expires_from_now>(_1, _2)];
        get_expiry = lit("get_expiry") > alias[_val = construct<command::get_expiry>(_1)];
        // Tried before get_update, this would match its first three letters, commit, and then
        // report a missing alias at "_update".
        get = lit("get") > alias[_val = construct<command::get>(_1)];
        put = lit("put") > (alias > content)[_val = construct<command::put>(_1, _2)];
        update = lit("update") > (alias > content)[_val = construct<command::update>(_1, _2)];
        remove_all = (lit("remove_all") >> spaces)[_val = construct<command::remove_all>()];
        prefix_get = lit("prefix_get") > alias[_val = construct<command::prefix_get>(_1)];
        remove_if = lit("remove_if") > (alias > content)[_val = construct<command::remove_if>(_1, _2)];
        remove = lit("remove") > alias[_val = construct<command::remove>(_1)];
        exit = (lit("exit") >> spaces)[_val = construct<command::exit>()];
        help = (lit("help") >> spaces)[_val = construct<command::help>()];
        version = (lit("version") >> spaces)[_val = construct<command::version>()];
        // The reason is a single token; a second word is left over and reported as "<eoi>".
        stop_node = lit("stop_node") > (endpoint > alias)[_val = construct<command::stop_node>(_1, _2)];
        node_config = lit("node_config") > endpoint[_val = construct<command::node_config>(_1)];
        node_status = lit("node_status") > endpoint[_val = construct<command::node_status>(_1)];
        node_topology = lit("node_topology") > endpoint[_val = construct<command::node_topology>(_1)];

        // A keyword that begins another comes after it.
        start %= spaces >>
                     (hop | get_update | cas | expires_at | expires_from_now | get_expiry | get | put | update |
                      remove_all | prefix_get | remove_if | remove | exit | help | version | stop_node |
                      node_config | node_status | node_topology) > qi::eoi;

        // These names are the texts printed in reports, so renaming a rule changes the output on
        // standard error.
        any_byte.name("native-endian binary");
        spaces.name("spaces");
        host.name("host");
        endpoint.name("endpoint");
        alias.name("alias");
        content.name("content");
        timestamp.name("timestamp");
        hop.name("hop");
        get_update.name("get_update");
        cas.name("cas");
        expires_at.name("expires_at");
        expires_from_now.name("expires_from_now");
        get_expiry.name("get_expiry");
        get.name("get");
        put.name("put");
        update.name("update");
        remove_all.name("remove_all");
        prefix_get.name("prefix_get");
        remove_if.name("remove_if");
        remove.name("remove");
        exit.name("exit");
        help.name("help");
        version.name("version");
        stop_node.name("stop_node");
        node_config.name("node_config");
        node_status.name("node_status");
        node_topology.name("node_topology");

        // Catches the exception of a failed expectation, passes the description of the expected
        // element (_4) to the handler and makes the start rule fail, so the parse returns false.
        // It wraps the current definition of start and must therefore follow it.
        qi::on_error<qi::fail>(start, error_handler(_4));
    }

    qi::rule<iterator> any_byte;
    qi::rule<iterator> spaces;
    qi::rule<iterator, std::string()> host;
    qi::rule<iterator, sh::endpoint()> endpoint;
    qi::rule<iterator, slice()> alias;
    qi::rule<iterator, slice()> content;
    qi::rule<iterator, std::uint64_t()> timestamp;

    command_rule hop, get_update, cas, expires_at, expires_from_now, get_expiry, get, put, update, remove_all,
        prefix_get, remove_if, remove, exit, help, version, stop_node, node_config, node_status, node_topology;

    command_rule start;
};

binary_parser::binary_parser() : rules_(std::make_unique<const rules>()) {}

// Defined where rules is complete, as the unique_ptr needs for its deletion.
binary_parser::~binary_parser() = default;

bool parse_command(const binary_parser& parser, const std::uint8_t* first, const std::uint8_t* last,
                   command_variant& command) {
    // Only the local copy of first advances. The start rule ends with the end of input, so true
    // means that the whole range was consumed.
    return qi::parse(first, last, *parser.rules_, command);
}

}  // namespace kel::sh
