/*
 * Checks how a handler's answer becomes a reply, what stock replies look like on the wire, how
 * targets are URL-decoded and how JSON is wrapped for a callback. The tests call static and free
 * functions on values built in memory, so they need neither a server nor a socket. Table-driven
 * tests stream the row's name or input into their expectations, so a failure says which row broke.
 */
#include "httpd/server/request_handler.hpp"

#include "httpd/www/answer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace http::server3 {
namespace {

std::string header_value(const reply& rep, const std::string& name) {
    for (const header& h : rep.headers) {
        if (h.name == name) return h.value;
    }
    return "<none>";
}

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    // Window bits 15 plus 16 make zlib accept only a gzip wrapper, so a zlib or raw deflate stream
    // fails here instead of passing as gzip.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // One inflate call with Z_FINISH must reach the end of the stream, so the output buffer has to
    // hold the whole result. Content above 1 MiB would not end in Z_STREAM_END.
    std::string output(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    output.resize(stream.total_out);
    inflateEnd(&stream);
    return output;
}

// Joins the buffers in the order to_buffers gives them, so status line, headers and content are
// compared as one text.
std::string wire_text(const reply& rep) {
    std::string text;
    for (const auto& buffer : rep.to_buffers()) text.append(static_cast<const char*>(buffer.data()), buffer.size());
    return text;
}

kel::www::answer ok_answer(std::string content, std::string type) {
    kel::www::answer a;
    a.status = 200;
    a.content = std::move(content);
    a.content_type = std::move(type);
    return a;
}

TEST(request_handler, compresses_from_1024_bytes_on) {
    struct compression_case {
        const char* name;
        std::size_t size;
        const char* type;
        bool compressed;
    };
    const std::vector<compression_case> cases = {
        {"1023 bytes of JSON", 1023, "application/json", false},
        {"1024 bytes of JSON", 1024, "application/json", true},
        {"large image", 5000, "image/png", false},
        {"2000 bytes of HTML", 2000, "text/html", true},
    };
    for (const compression_case& c : cases) {
        // Builds content of exactly c.size bytes. The length runs 1, 3, 5 and so on. For 1024 it
        // stops at 1023 and the bracket completes it. For 1023 it overshoots 1022 by one, so the
        // resize cuts the last comma before the bracket is added.
        std::string content = "[";
        while (content.size() < c.size - 1) content += "1,";
        content.resize(c.size - 1, ' ');
        content += "]";
        reply rep;
        request_handler::make_reply(ok_answer(content, c.type), rep);
        EXPECT_EQ(rep.status, reply::ok) << c.name;
        EXPECT_EQ(header_value(rep, "Content-Type"), c.type) << c.name;
        // The length is that of the bytes sent, so for a compressed row it is the gzip size and
        // not c.size.
        EXPECT_EQ(header_value(rep, "Content-Length"), std::to_string(rep.content.size())) << c.name;
        if (c.compressed) {
            EXPECT_EQ(header_value(rep, "Content-Encoding"), "gzip") << c.name;
            EXPECT_EQ(gunzip(rep.content), content) << c.name;
        } else {
            // Two headers are just the Content-Type and Content-Length checked above, which rules
            // out a Content-Encoding.
            EXPECT_EQ(rep.headers.size(), 2u) << c.name;
            EXPECT_EQ(rep.content, content) << c.name;
        }
    }
}

TEST(request_handler, random_bytes_beyond_the_plain_bound_are_still_compressed) {
    // The fixed seed gives the same bytes on every run. Random bytes do not shrink under gzip, so
    // this holds the rule that size and type decide on compression, not the gain.
    std::mt19937 random(7);
    std::string content(2000, '\0');
    for (char& c : content) c = static_cast<char>(random());
    reply rep;
    request_handler::make_reply(ok_answer(content, "application/octet-stream"), rep);
    EXPECT_EQ(header_value(rep, "Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(rep.content), content);
}

TEST(request_handler, failure_status_gives_the_stock_page) {
    // Starts from a good answer with its own text and type, so the test shows that both are
    // dropped once the status is not 200.
    kel::www::answer a = ok_answer("handler text", "application/json");
    a.status = 404;
    reply rep;
    request_handler::make_reply(a, rep);
    EXPECT_EQ(rep.content, "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>");
    EXPECT_EQ(header_value(rep, "Content-Type"), "text/html");
}

TEST(reply, stock_replies_on_the_wire) {
    EXPECT_EQ(wire_text(reply::stock_reply(reply::bad_request)),
              "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
              "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>");
    // A stock 200 has no page, yet it still carries both headers, with a length of 0.
    EXPECT_EQ(wire_text(reply::stock_reply(reply::ok)),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n");
    // 405 has no stock text of its own, so the status line and the page must both fall back to
    // 500.
    const std::string unlisted = wire_text(reply::stock_reply(static_cast<reply::status_type>(405)));
    EXPECT_EQ(unlisted.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u);
    EXPECT_NE(unlisted.find("<h1>500 Internal Server Error</h1>"), std::string::npos);
}

TEST(url_decode, table) {
    struct decode_case {
        const char* input;
        bool ok;
        const char* output;
    };
    // An escape needs two characters after the percent sign, so "%4" at the end fails. "%2B"
    // yields a literal plus, because only an unescaped one becomes a space.
    const std::vector<decode_case> cases = {
        {"/%41", true, "/A"},     {"/%4", false, ""},   {"/%zz", false, ""},
        {"/%4g", true, "/\x04"},  {"/a+b", true, "/a b"}, {"/%2B", true, "/+"},
        {"/%3F%26", true, "/?&"},
    };
    for (const decode_case& c : cases) {
        std::string out;
        EXPECT_EQ(url_decode(c.input, out), c.ok) << c.input;
        // The output is compared only on success; after a failure its content is left open.
        if (c.ok) {
            EXPECT_EQ(out, c.output) << c.input;
        }
    }
}

TEST(json_answer, wraps_for_a_callback) {
    kel::www::answer a;
    // The three calls share one answer, so each must replace the content and type left by the one
    // before. An empty callback means plain JSON, and empty JSON still gives a call, "f();".
    kel::www::json_answer(a, "a.b", "{}");
    EXPECT_EQ(a.content, "a.b({});");
    EXPECT_EQ(a.content_type, "text/javascript");
    kel::www::json_answer(a, "", "{}");
    EXPECT_EQ(a.content, "{}");
    EXPECT_EQ(a.content_type, "application/json");
    kel::www::json_answer(a, "f", "");
    EXPECT_EQ(a.content, "f();");
    EXPECT_EQ(a.status, 200);
}

// The grammar lets "+", "-" and dots anywhere through; only dotted script
// identifiers are echoed, anything else is answered 400 without content.
TEST(json_answer, callback_must_be_a_dotted_identifier) {
    const std::pair<const char*, bool> cases[] = {
        {"cb", true},   {"_a1", true},  {"a.b.c", true}, {"jQuery_1.x", true}, {"1a", false}, {"a-b", false},
        {"a+b", false}, {".a", false},  {"a.", false},   {"a..b", false},      {"a.1", false},
    };
    for (const auto& [callback, valid] : cases) {
        // The predicate and json_answer are held to the same row, so the two cannot drift apart.
        EXPECT_EQ(kel::www::is_callback_name(callback), valid) << callback;
        kel::www::answer a;
        kel::www::json_answer(a, callback, "{}");
        EXPECT_EQ(a.status, valid ? 200 : 400) << callback;
        if (!valid) {
            EXPECT_TRUE(a.content.empty()) << callback;
        }
    }
}

}  // namespace
}  // namespace http::server3
