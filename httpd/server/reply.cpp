/*
 * Lays a reply out as a list of buffers for one gathered write, and builds stock pages from a
 * static table of status lines and bodies. Both look the status up through the same function, so a
 * status without a row gets the line and the page of 500 alike. The buffers only point at the
 * reply's strings and at static data, so the content length has to be settled before they are
 * made.
 */
#include "httpd/server/reply.hpp"

#include "core/text_format.hpp"

#include <algorithm>
#include <iterator>

namespace http::server3 {
namespace {

// Both pointers refer to string literals, which live as long as the program, so buffers may point
// at them after the lookup returns.
struct status_row {
    reply::status_type status;
    const char* line;  // with its CR LF
    const char* body;
};

// 204's heading reads "204 Content": clients have always seen that page.
const status_row status_rows[] = {
    {reply::ok, "HTTP/1.0 200 OK\r\n", ""},
    {reply::created, "HTTP/1.0 201 Created\r\n",
     "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
    {reply::accepted, "HTTP/1.0 202 Accepted\r\n",
     "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
    {reply::no_content, "HTTP/1.0 204 No Content\r\n",
     "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
    {reply::multiple_choices, "HTTP/1.0 300 Multiple Choices\r\n",
     "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"},
    {reply::moved_permanently, "HTTP/1.0 301 Moved Permanently\r\n",
     "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
    {reply::moved_temporarily, "HTTP/1.0 302 Moved Temporarily\r\n",
     "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
    {reply::not_modified, "HTTP/1.0 304 Not Modified\r\n",
     "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
    {reply::bad_request, "HTTP/1.0 400 Bad Request\r\n",
     "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
    {reply::unauthorized, "HTTP/1.0 401 Unauthorized\r\n",
     "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
    {reply::forbidden, "HTTP/1.0 403 Forbidden\r\n",
     "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
    {reply::not_found, "HTTP/1.0 404 Not Found\r\n",
     "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"},
    {reply::internal_server_error, "HTTP/1.0 500 Internal Server Error\r\n",
     "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
    {reply::not_implemented, "HTTP/1.0 501 Not Implemented\r\n",
     "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
    {reply::bad_gateway, "HTTP/1.0 502 Bad Gateway\r\n",
     "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
    {reply::service_unavailable, "HTTP/1.0 503 Service Unavailable\r\n",
     "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
};

// The fallback calls itself once and ends there because 500 has a row. Without that row, an
// unknown status would recurse without end.
const status_row& row_of(reply::status_type status) {
    const auto found = std::find_if(std::begin(status_rows), std::end(status_rows),
                                    [status](const status_row& row) { return row.status == status; });
    if (found != std::end(status_rows)) return *found;
    return row_of(reply::internal_server_error);
}

// Character arrays rather than string literals: asio's buffer() takes the whole array, so a
// literal's closing NUL would go out on the wire.
const char name_value_separator[] = {':', ' '};
const char crlf[] = {'\r', '\n'};

}  // namespace

std::vector<boost::asio::const_buffer> reply::to_buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    // Four buffers per header (name, separator, value, line end), plus the status line, the blank
    // line and the content: two headers make 11.
    buffers.reserve(headers.size() * 4 + 3);
    const char* line = row_of(status).line;
    buffers.push_back(boost::asio::buffer(line, std::char_traits<char>::length(line)));
    // Iterates by reference because the buffers keep the addresses of the strings; a copy would be
    // gone after each round.
    for (const header& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(name_value_separator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    // This second line end in a row closes the head. It is written even when there are no headers.
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

reply reply::stock_reply(status_type status) {
    reply r;
    // The caller's status is kept even when it has no row; only the page, and later the status
    // line, fall back to 500.
    r.status = status;
    r.content = row_of(status).body;
    // Comes after the content is set, since the length is taken from it: 85 for the 404 page.
    set_content_headers(r, "text/html");
    return r;
}

// Replaces the whole header list, so call it once the content is final and append further headers
// afterwards.
void set_content_headers(reply& r, const std::string& content_type) {
    r.headers = {{"Content-Length", kel::text::uint_to_string(r.content.size())},
                 {"Content-Type", content_type}};
}

}  // namespace http::server3
