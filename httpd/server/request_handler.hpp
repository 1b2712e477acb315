// Turns every complete request into its reply: URL-decode the target,
// classify it, let its handler answer, and make the answer a stock reply
// (any status but 200), a plain reply, or a gzip reply (1024 bytes or more,
// not an image).
//
// Shared by every connection and called from many threads at once; it holds
// only what it was built with and reads it.
#pragma once

#include "httpd/server/reply.hpp"
#include "httpd/server/request.hpp"
#include "httpd/www/answer.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>

namespace http::server3 {

class request_handler {
public:
    // Answers of this many bytes or more are sent gzip-compressed.
    static constexpr std::size_t compression_threshold = 1024;

    // Logs "will connect to daemon <node>".
    request_handler(std::string doc_root, boost::asio::ip::tcp::endpoint remote_node);
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // Reads only req.uri. No standard exception leaves it: they become a
    // logged line and the stock 500.
    void handle_request(const request& req, reply& rep) const;

    // The reply sent for a handler's answer: the stock page of any status
    // but 200, else the content, gzip-compressed from compression_threshold
    // bytes on unless its type begins with "image/".
    static void make_reply(const kel::www::answer& answer, reply& rep);

    // The answer's status, content and type, uncompressed.
    static void reply_from_answer(const kel::www::answer& answer, reply& rep);

private:
    const std::string doc_root_;
    const boost::asio::ip::tcp::endpoint remote_node_;
};

// Decodes %XX escapes and "+" into `out`; false for a malformed escape.
bool url_decode(const std::string& in, std::string& out);

}  // namespace http::server3
