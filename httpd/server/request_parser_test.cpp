/*
 * Runs the parser over complete, malformed and unfinished heads, over heads exactly at and just
 * past its bounds, and over input cut into single bytes. The table compares only the result, while
 * the two later tests look at the fields that were filled in. Each run starts with a new parser
 * and an empty request, because parsing appends to what the request holds.
 */
#include "httpd/server/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http::server3 {
namespace {

struct parse_case {
    const char* name;
    std::string input;
    request_parser::result_type expected;
};

// Parses the input in one call and drops the end position, so bytes left after a complete head
// would go unnoticed here. The caller passes an empty request.
request_parser::result_type parse_whole(const std::string& input, request& req) {
    request_parser parser;
    return parser.parse(req, input.begin(), input.end()).first;
}

TEST(request_parser, table) {
    // As long as the whole head may be, so with "GET /" in front the bound is passed while still
    // inside the target.
    const std::string long_target(request_parser::max_head_bytes, 'a');
    std::string many_headers = "GET / HTTP/1.0\r\n";
    // The "<=" is deliberate: it gives 101 headers, one more than allowed.
    for (std::size_t i = 0; i <= request_parser::max_headers; ++i) many_headers += "X: 1\r\n";
    many_headers += "\r\n";
    // The bounds themselves are allowed: a head of exactly max_head_bytes,
    // exactly max_headers headers.
    const std::string frame = "GET / HTTP/1.0\r\n\r\n";
    // The frame has 18 bytes and already includes the slash, so 16384 - 18 = 16366 letters bring
    // the head to exactly 16384 bytes.
    const std::string head_at_bound =
        "GET /" + std::string(request_parser::max_head_bytes - frame.size(), 'a') + " HTTP/1.0\r\n\r\n";
    std::string headers_at_bound = "GET / HTTP/1.0\r\n";
    for (std::size_t i = 0; i < request_parser::max_headers; ++i) headers_at_bound += "X: 1\r\n";
    headers_at_bound += "\r\n";
    // 4294967296 is 2 to the 32nd and would wrap to 0 in 32 bits, so its row shows that the cap
    // acts first. The row one past the bound swaps "GET /" for "GET /a", which makes the final
    // line feed byte 16385. The incomplete row has a full request line but no blank line, so the
    // parser still waits.
    const std::vector<parse_case> cases = {
        {"valid", "GET /config HTTP/1.0\r\nHost: x\r\n\r\n", request_parser::good},
        {"version 1.1", "GET / HTTP/1.1\r\n\r\n", request_parser::good},
        {"any token method", "FOO / HTTP/1.0\r\n\r\n", request_parser::good},
        {"empty target", "GET  HTTP/1.0\r\n\r\n", request_parser::good},
        {"high bytes in target", "GET /\xc3\xa9 HTTP/1.0\r\n\r\n", request_parser::good},
        {"bare LF", "GET / HTTP/1.0\n\n", request_parser::bad},
        {"tab in target", "GET /a\tb HTTP/1.0\r\n\r\n", request_parser::bad},
        {"no version", "GET /\r\n\r\n", request_parser::bad},
        {"continuation", "GET / HTTP/1.0\r\nA: b\r\n \tc\r\n\r\n", request_parser::good},
        {"continuation first", "GET / HTTP/1.0\r\n c\r\n\r\n", request_parser::bad},
        {"missing colon space", "GET / HTTP/1.0\r\nA:b\r\n\r\n", request_parser::bad},
        {"version digits overflow", "GET / HTTP/99999999999.0\r\n\r\n", request_parser::bad},
        {"minor digits overflow", "GET / HTTP/1.4294967296\r\n\r\n", request_parser::bad},
        {"version at its cap", "GET / HTTP/999.999\r\n\r\n", request_parser::good},
        {"huge head", "GET /" + long_target + " HTTP/1.0\r\n\r\n", request_parser::bad},
        {"head at its bound", head_at_bound, request_parser::good},
        {"head one past its bound", "GET /a" + head_at_bound.substr(5), request_parser::bad},
        {"too many headers", many_headers, request_parser::bad},
        {"headers at their bound", headers_at_bound, request_parser::good},
        {"incomplete", "GET / HTTP/1.0\r\n", request_parser::indeterminate},
    };
    for (const parse_case& c : cases) {
        request req;
        EXPECT_EQ(parse_whole(c.input, req), c.expected) << c.name;
    }
}

TEST(request_parser, fields_and_continuation) {
    request req;
    // The first header has two spaces after its colon and a continuation line; the second shows
    // that a new header starts cleanly after a continuation.
    ASSERT_EQ(parse_whole("GET /x?y HTTP/1.1\r\nA:  b\r\n \tc\r\nD: e\r\n\r\n", req), request_parser::good);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.uri, "/x?y");
    EXPECT_EQ(req.http_version_major, 1);
    EXPECT_EQ(req.http_version_minor, 1);
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0].name, "A");
    EXPECT_EQ(req.headers[0].value, " bc");  // second space kept, continuation joined without separator
    EXPECT_EQ(req.headers[1].value, "e");
}

TEST(request_parser, one_byte_at_a_time_gives_the_same_request) {
    // The target holds characters that are not allowed in a token, such as "=" and ":", and "body"
    // follows the head.
    const std::string input = "POST /topology?daemon=127.0.0.1:2836&callback=f HTTP/1.0\r\nA: 1\r\n\r\nbody";
    request whole;
    request_parser whole_parser;
    const auto [whole_result, whole_end] = whole_parser.parse(whole, input.begin(), input.end());
    ASSERT_EQ(whole_result, request_parser::good);
    // The returned position is just past the blank line, which leaves the body to the caller.
    EXPECT_EQ(std::string(whole_end, input.end()), "body");

    request pieces;
    request_parser parser;
    request_parser::result_type result = request_parser::indeterminate;
    // Parser and request carry everything from one call to the next. The loop must stop at the
    // first final result: fed on, the "b" of "body" would meet the state that expects a line feed
    // and turn good into bad.
    for (std::size_t i = 0; i < input.size() && result == request_parser::indeterminate; ++i) {
        result = parser.parse(pieces, input.begin() + i, input.begin() + i + 1).first;
    }
    ASSERT_EQ(result, request_parser::good);
    EXPECT_EQ(pieces.uri, whole.uri);
    EXPECT_EQ(pieces.method, whole.method);
    ASSERT_EQ(pieces.headers.size(), 1u);
    EXPECT_EQ(pieces.headers[0].value, "1");
}

}  // namespace
}  // namespace http::server3
