// The reply to one request: status, headers and content, laid out on the
// wire as HTTP/1.0 whatever version the request named.
#pragma once

#include "httpd/server/header.hpp"

#include <boost/asio/buffer.hpp>

#include <string>
#include <vector>

namespace http::server3 {

struct reply {
    // The values are the HTTP status codes. A value outside this list is
    // written with the status line and stock body of 500.
    enum status_type {
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        multiple_choices = 300,
        moved_permanently = 301,
        moved_temporarily = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503
    } status = ok;

    std::vector<header> headers;
    std::string content;

    // The status line, the headers, the blank line and the content, pointing
    // into this reply and the static status lines without copying.
    // REQUIRES: the reply stays unchanged until the buffers are written.
    std::vector<boost::asio::const_buffer> to_buffers() const;

    // The stock page of `status` with "Content-Length" and "Content-Type"
    // "text/html" (an empty page for 200).
    static reply stock_reply(status_type status);
};

// The two headers every plain reply carries, in this order.
void set_content_headers(reply& r, const std::string& content_type);

}  // namespace http::server3
