/*
 * Maps a request target to a finished reply: the target is decoded, parsed and dispatched, and the
 * answer becomes a stock page, a plain reply or a gzip reply. A malformed target ends in 400
 * before anything is dispatched, and a standard exception on the way ends in 500. The handler's
 * own members are only read while serving.
 */
#include "httpd/server/request_handler.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "core/sys/fault_handler.hpp"
#include "core/text_format.hpp"
#include "httpd/server/gzip.hpp"
#include "httpd/www/dispatch.hpp"
#include "httpd/www/uri_parser.hpp"

#include <exception>
#include <ios>
#include <sstream>
#include <utility>

namespace http::server3 {
namespace {

using kel::log::log_level;

// Searching backwards from position 0 can match only at the start: "image/png" passes,
// "x-image/png" does not. Case matters.
bool is_image(const std::string& content_type) { return content_type.rfind("image/", 0) == 0; }

void compressed_reply(const kel::www::answer& answer, reply& rep) {
    std::string compressed;
    const boost::system::error_code error = gzip_compress(answer.content, compressed);
    if (kel::is_out_of_memory(error)) {
        kel::log::log(log_level::error, boost::format("cannot allocate response buffer"));
        rep = reply::stock_reply(reply::internal_server_error);
        return;
    }
    // Other compression failures do not cost the client its answer: the content goes out
    // uncompressed, without a Content-Encoding header.
    if (error) {
        kel::log::log(log_level::error, boost::format("could not compress buffer: %d") % error.value());
        request_handler::reply_from_answer(answer, rep);
        return;
    }
    rep.status = static_cast<reply::status_type>(answer.status);
    rep.content = std::move(compressed);
    // Called after the move so that Content-Length counts the compressed bytes, and before the
    // encoding header, which it would otherwise erase.
    set_content_headers(rep, answer.content_type);
    rep.headers.push_back({"Content-Encoding", "gzip"});
}

void answer_request(const std::string& uri, const std::string& doc_root,
                    const boost::asio::ip::tcp::endpoint& remote_node, reply& rep) {
    std::string target;
    if (!url_decode(uri, target)) {
        rep = reply::stock_reply(reply::bad_request);
        return;
    }
    const kel::www::request request = kel::www::parse_uri(remote_node, doc_root, target);
    request_handler::make_reply(kel::www::dispatch(request, remote_node, doc_root), rep);
}

}  // namespace

request_handler::request_handler(std::string doc_root, boost::asio::ip::tcp::endpoint remote_node)
    : doc_root_(std::move(doc_root)), remote_node_(std::move(remote_node)) {
    kel::log::log(log_level::info,
                  boost::format("will connect to daemon %s") % kel::network::endpoint_to_string(remote_node_));
}

void request_handler::handle_request(const request& req, reply& rep) const {
    const kel::sys::seh_translator_guard guard;
    try {
        answer_request(req.uri, doc_root_, remote_node_, rep);
    } catch (const std::exception& e) {
        kel::log::log(log_level::error, boost::format("cannot serve request: %s") % kel::log::escape(e.what()));
        // Assigns a whole new reply, so nothing half filled before the exception is sent.
        rep = reply::stock_reply(reply::internal_server_error);
    }
}

// An answer other than 200 loses its own content and type to the stock page. Images and content
// below the threshold skip compression.
void request_handler::make_reply(const kel::www::answer& answer, reply& rep) {
    if (answer.status != reply::ok) {
        rep = reply::stock_reply(static_cast<reply::status_type>(answer.status));
    } else if (is_image(answer.content_type) || answer.content.size() < compression_threshold) {
        reply_from_answer(answer, rep);
    } else {
        compressed_reply(answer, rep);
    }
}

void request_handler::reply_from_answer(const kel::www::answer& answer, reply& rep) {
    rep.status = static_cast<reply::status_type>(answer.status);
    rep.content = answer.content;
    set_content_headers(rep, answer.content_type);
}

// On failure `out` keeps what was decoded up to the bad escape, so use it only when the result is
// true.
bool url_decode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // Two characters must follow the percent sign: "%41" at the end of the input passes (3
            // > 3 is false), "%4" fails (3 > 2).
            if (i + 3 > in.size()) return false;
            // Read like a formatted hexadecimal extraction: blanks and a sign
            // are taken, reading stops at the first non-digit ("%4g" is 4).
            std::istringstream digits(in.substr(i + 1, 2));
            int value = 0;
            if (!(digits >> std::hex >> value)) return false;
            // The mask brings signed values into one byte: "%-1" reads as -1 and yields 255.
            out.push_back(static_cast<char>(value & 0xff));
            // Skips the two characters read; the loop's own increment steps past the percent sign.
            i += 2;
        } else if (in[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

}  // namespace http::server3
