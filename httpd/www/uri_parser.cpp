/*
 * Turns a request target into a record of the request variant with a Spirit.Qi grammar.
 * parse_uri() builds the grammar for one default node and document root, runs it over the target
 * and folds a failed match or an exception into unknown. Small rules for dates, endpoints, names
 * and callbacks feed one rule per route, and the start rule tries the routes in turn. In these
 * rules `>>` lets a mismatch fall through to the next alternative, while `>` turns it into an
 * expectation failure that is logged and ends the parse.
 */
#include "httpd/www/uri_parser.hpp"

#include "core/log/log.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>
#include <boost/system/system_error.hpp>

#include <ctime>
#include <exception>
#include <sstream>

// Fusion fills members by position, so each list must follow the order in which its route rule
// yields values. Swapping start and end here would still compile and exchange the two times.
BOOST_FUSION_ADAPT_STRUCT(kel::www::detail::date_struct, year, month, day, hour, minute)
BOOST_FUSION_ADAPT_STRUCT(kel::www::status, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::cluster_status, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::past_statuses, daemon, start, end, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::cluster_past_statuses, daemon, start, end, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::config, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::get, daemon, alias, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::topology, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::cluster_topology, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kel::www::resolve, address, callback)

namespace kel::www {
namespace detail {

// The grammar checks digits, not ranges, and mktime() carries any excess over: 30 February 2015
// becomes 2 March, and month 00 becomes December of the year before.
time_point to_time_point(const date_struct& date) {
    std::tm broken_down{};
    broken_down.tm_year = date.year - 1900;
    broken_down.tm_mon = date.month - 1;
    broken_down.tm_mday = date.day;
    broken_down.tm_hour = date.hour;
    broken_down.tm_min = date.minute;
    // Zero declares the fields to be standard time. A negative value would let mktime() decide,
    // moving summer dates by the daylight saving offset.
    broken_down.tm_isdst = 0;
    return time_point(std::chrono::seconds(std::mktime(&broken_down)));
}

endpoint make_endpoint(const std::string& host, std::uint16_t port) {
    return endpoint(boost::asio::ip::make_address(host), port);
}

}  // namespace detail
namespace {

namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;
using iterator = std::string::const_iterator;

// Gives phx::bind a single signature to take the address of, as the Asio function is overloaded.
boost::asio::ip::address make_address(const std::string& host) { return boost::asio::ip::make_address(host); }

// The text is appended below the root, never in its place. Only '/'
// separates path elements; a backslash is a byte of a name.
boost::filesystem::path join_root(const boost::filesystem::path& root, const std::string& text) {
    const std::string& base = root.string();
    // With the root /srv/html, both "a" and "/a" give /srv/html/a: a slash is inserted when
    // neither side brings one.
    const bool separated = (!base.empty() && base.back() == '/') || (!text.empty() && text.front() == '/');
    return boost::filesystem::path(base + (separated ? "" : "/") + text);
}

serve_file file_request(const boost::filesystem::path& file) { return serve_file{file}; }

// `where` is the point at which the expected element was missing, so the log quotes the unread
// rest of the target. That text goes in as a format argument, which keeps a '%' in it from being
// read as a directive.
void error_handler(const boost::spirit::info& what, iterator where, iterator end) {
    std::ostringstream expected;
    expected << what;
    kel::log::log(kel::log::log_level::error, boost::format("parse error, expecting: %s at: \"%s\"") %
                                                  kel::log::escape(expected.str()) %
                                                  kel::log::escape(std::string(where, end)));
}

class uri_parser : public qi::grammar<iterator, request()> {
public:
    uri_parser(const endpoint& default_node, const boost::filesystem::path& doc_root)
        : uri_parser::base_type(start, "kel httpd uri parser"),
          default_node_(default_node),
          doc_root_(doc_root),
          index_file_(join_root(doc_root, "index.html")) {
        using qi::_1;
        using qi::_2;
        using qi::_val;
        using qi::attr;
        using qi::char_;
        using qi::lit;

        // Minimum and maximum digits are equal, so 201401010000 splits into 2014, 01, 01, 00 and
        // 00. Without the maximum the year would swallow the digits that follow it.
        qi::int_parser<std::int32_t, 10, 4, 4> year;
        qi::int_parser<std::int32_t, 10, 2, 2> two_digits;
        // The 16-bit type bounds the value: 65536 does not match.
        qi::uint_parser<std::uint16_t> port;

        // A byte above 0x7f stops this rule, and the end-of-input check in the start rule then
        // fails.
        rest = *char_('\0', '\x7f');
        // Wider than an address: "localhost" matches here and is turned down by make_address(),
        // which throws.
        host = +char_("a-zA-Z0-9._-");
        date = year > two_digits > two_digits > two_digits > two_digits;
        // A rule assigned with `=` that has a semantic action gets no automatic attribute, so the
        // action must set _val itself.
        time_point = date[_val = phx::bind(&detail::to_time_point, _1)];
        // Each character is taken only if ".." does not begin there. "a..b" therefore yields "a"
        // and leaves "..b", which fails at the end-of-input check. A '?' is an ordinary character
        // here and becomes part of the file name. as_string hands the action one string rather
        // than a sequence of characters.
        path = qi::as_string[+(char_(' ', '~') - lit(".."))][_val = phx::bind(&join_root, phx::cref(doc_root_), _1)];
        // Stops at the first character outside the set. Where `rest` follows, "a!b" gives the
        // callback "a" and the remainder is dropped.
        callback = lit("callback=") >> +char_("a-zA-Z0-9_.+-");
        ip_address = host[_val = phx::bind(&make_address, _1)];
        daemon = (lit("daemon=") > host > lit(':') > port)[_val = phx::bind(&detail::make_endpoint, _1, _2)];
        alias = lit("alias=") >> +char_("a-zA-Z0-9_-");

        // The longest form comes first because the first match wins: "/view" in front would accept
        // the start of "/view/x" and leave "/x" unread.
        view = (lit("/view/") >> path)[_val = phx::bind(&file_request, _1)] |
               lit("/view/")[_val = phx::bind(&file_request, phx::cref(index_file_))] |
               lit("/view")[_val = phx::bind(&file_request, phx::cref(index_file_))];
        global_status = node_route<status>("/global_status");
        cluster_status_rule = node_route<cluster_status>("/cluster_status");
        // The '?' belongs to the literal, so a bare "/history" matches no route and fails without
        // a log line. The optional default node of node_route() does not exist here.
        past_statuses_rule = lit("/history?") > daemon > lit("&start=") > time_point > lit("&end=") > time_point >
                             lit('&') > callback > rest;
        cluster_history = lit("/cluster_history?") > daemon > lit("&start=") > time_point > lit("&end=") >
                          time_point > lit('&') > callback > rest;
        config_rule = node_route<config>("/config");
        topology_rule = node_route<topology>("/topology");
        cluster_topology_rule = node_route<cluster_topology>("/cluster_topology");
        // attr() consumes no input and supplies the value that the target does not carry: the
        // node, and an empty callback when no '&' follows. There is no `rest`, so further
        // parameters are an error.
        get_rule = lit("/get?") > attr(default_node_) > alias >
                   ((lit('&') > callback) | attr(std::string()));
        resolve_rule = lit("/resolve?address=") > ip_address > lit('&') > callback > rest;

        // "get" is tried ninth although it is alternative 6 of the variant.
        start = (view | global_status | cluster_status_rule | past_statuses_rule | cluster_history | config_rule |
                 topology_rule | cluster_topology_rule | get_rule | resolve_rule) > qi::eoi;

        // These names are what the log line shows as the expected element, for example <daemon>.
        host.name("host");
        date.name("date");
        time_point.name("time point");
        path.name("path");
        callback.name("callback");
        ip_address.name("ip address");
        daemon.name("daemon");
        alias.name("alias");
        view.name("view");
        global_status.name("global_status");
        cluster_status_rule.name("cluster_status");
        past_statuses_rule.name("past statuses");
        cluster_history.name("cluster_history");
        config_rule.name("config");
        topology_rule.name("topology");
        cluster_topology_rule.name("cluster_topology");
        get_rule.name("get");
        resolve_rule.name("resolve");

        // The placeholders are _2 for the end of input, _3 for the failure position and _4 for
        // what was expected. An expectation failure in a nested rule travels up to `start`, which
        // logs it and then fails.
        qi::on_error<qi::fail>(start, phx::bind(&error_handler, qi::_4, qi::_3, qi::_2));
    }

private:
    template <typename Record>
    using rule = qi::rule<iterator, Record()>;

    // "<literal>?daemon=..&callback=..rest", or the bare literal for the
    // default node and plain JSON.
    template <typename Record>
    rule<Record> node_route(const char* literal) {
        // The query form is tried first, since the bare literal would also match its beginning and
        // leave the '?' unread.
        const std::string with_query = std::string(literal) + "?";
        rule<Record> route = (qi::lit(with_query) > daemon > qi::lit('&') > callback > rest) |
                             (qi::lit(std::string(literal)) >> qi::attr(default_node_) >> qi::attr(std::string()));
        // The returned rule refers to the members daemon, callback and rest, so it must not
        // outlive this grammar.
        return route;
    }

    // The path and view rules hold references to doc_root_ and index_file_, so these must live as
    // long as the rules.
    const endpoint default_node_;
    const boost::filesystem::path doc_root_;
    const boost::filesystem::path index_file_;

    qi::rule<iterator> rest;  // 7-bit text after the last parameter, ignored
    rule<std::string> host;
    rule<detail::date_struct> date;
    rule<www::time_point> time_point;
    rule<boost::filesystem::path> path;
    rule<std::string> callback;
    rule<boost::asio::ip::address> ip_address;
    rule<endpoint> daemon;
    rule<std::string> alias;

    rule<serve_file> view;
    rule<status> global_status;
    rule<cluster_status> cluster_status_rule;
    rule<past_statuses> past_statuses_rule;
    rule<cluster_past_statuses> cluster_history;
    rule<config> config_rule;
    rule<topology> topology_rule;
    rule<cluster_topology> cluster_topology_rule;
    rule<get> get_rule;
    rule<resolve> resolve_rule;
    rule<request> start;
};

}  // namespace

request parse_uri(const endpoint& default_node, const boost::filesystem::path& doc_root, const std::string& target) {
    request result = serve_file{};
    try {
        const uri_parser parser(default_node, doc_root);
        iterator first = target.begin();
        // A failed parse may have assigned part of the result already, so it is replaced as a
        // whole. An address that does not convert throws from a semantic action, which is no
        // expectation failure, and is logged by the handlers below.
        if (!qi::parse(first, target.end(), parser, result)) result = unknown{};
    } catch (const std::exception& e) {
        kel::log::log(kel::log::log_level::error,
                      boost::format("caught exception during uri parsing: %s") % kel::log::escape(e.what()));
        result = unknown{};
    } catch (const boost::system::error_code& e) {
        kel::log::log(kel::log::log_level::error,
                      boost::format("caught exception during uri parsing: %s") % e.message());
        result = unknown{};
    } catch (...) {
        kel::log::log(kel::log::log_level::error, boost::format("caught unknown exception during uri parsing"));
        result = unknown{};
    }
    return result;
}

}  // namespace kel::www
