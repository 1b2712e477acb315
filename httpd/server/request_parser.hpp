// Incremental parser of an HTTP request head, one byte at a time, so that a
// request may arrive in any number of pieces.
//
// Accepted: a token method, a space, a target without control bytes, a
// space, "HTTP/" major "." minor, CR LF, header lines "name: value" CR LF
// (a line starting with a space or tab continues the previous value), and
// a blank line. Bounds that keep a client from holding memory: the head
// may not exceed max_head_bytes, there may be at most max_headers headers
// and each version number at most max_version; beyond any of them the
// request is bad.
#pragma once

#include "httpd/server/request.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace http::server3 {

class request_parser {
public:
    static constexpr std::size_t max_head_bytes = 16 * 1024;
    static constexpr std::size_t max_headers = 100;
    static constexpr std::int32_t max_version = 999;

    enum result_type { good, bad, indeterminate };

    request_parser() { reset(); }

    // Back to the start of a request.
    void reset();

    // Feeds [begin, end) into `req`. Returns good for a complete request, bad
    // for one that breaks the grammar or a bound, indeterminate when more
    // input is needed; with it the position after the last byte consumed.
    template <typename InputIterator>
    std::pair<result_type, InputIterator> parse(request& req, InputIterator begin, InputIterator end) {
        while (begin != end) {
            const result_type result = consume(req, static_cast<unsigned char>(*begin++));
            if (result != indeterminate) return {result, begin};
        }
        return {indeterminate, begin};
    }

    // One step of the state machine.
    result_type consume(request& req, unsigned char input);

private:
    enum state {
        method_start,
        method,
        uri,
        http_version_h,
        http_version_t_1,
        http_version_t_2,
        http_version_p,
        http_version_slash,
        http_version_major_start,
        http_version_major,
        http_version_minor_start,
        http_version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3
    } state_;
    std::size_t head_bytes_;
};

}  // namespace http::server3
