/*
 * Recognises a request head with a state machine that fills the caller's request as bytes arrive.
 * The state says what the next byte may be, and the byte-class helpers decide whether it fits.
 * Method, target and headers are appended to, so the request must be empty when parsing starts.
 * After good or bad the parser stays where it is, and reset must come before the next request.
 */
#include "httpd/server/request_parser.hpp"

namespace http::server3 {
namespace {

// The parameter must be unsigned: as a signed char, bytes from 128 up would be negative and pass
// this test.
bool is_char(unsigned char c) { return c <= 127; }
// Covers tab, CR and LF as well as DEL, but not bytes from 128 up, which targets and header values
// may therefore contain.
bool is_ctl(unsigned char c) { return c <= 31 || c == 127; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_tspecial(unsigned char c) {
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
    case '\t':
        return true;
    default:
        return false;
    }
}

bool is_token(unsigned char c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

// Adds one digit to a version number; false once the number passes the cap,
// so that no digit count can overflow it.
bool add_digit(std::int32_t& number, unsigned char digit) {
    // The number is at most 999 on entry, so the largest result is 9999 and cannot overflow.
    // Leading zeros are accepted, since it is the value that is capped and not the digit count.
    number = number * 10 + (digit - '0');
    return number <= request_parser::max_version;
}

}  // namespace

// Clears only the parser's own state. The request is the caller's to empty.
void request_parser::reset() {
    state_ = method_start;
    head_bytes_ = 0;
}

request_parser::result_type request_parser::consume(request& req, unsigned char input) {
    // Counted before the switch, so every byte of the head counts, the final line feed included.
    // Byte 16384 is still accepted and byte 16385 is bad, even if it would complete the request.
    if (++head_bytes_ > max_head_bytes) return bad;
    switch (state_) {
    case method_start:
        if (!is_token(input)) return bad;
        state_ = method;
        req.method.push_back(static_cast<char>(input));
        return indeterminate;
    case method:
        // Tested before is_token, which refuses a space. The method has at least one byte, because
        // method_start takes no space.
        if (input == ' ') {
            state_ = uri;
            return indeterminate;
        }
        if (!is_token(input)) return bad;
        req.method.push_back(static_cast<char>(input));
        return indeterminate;
    case uri:
        // The first space ends the target, even right after the method, so an empty target is
        // accepted.
        if (input == ' ') {
            state_ = http_version_h;
            return indeterminate;
        }
        if (is_ctl(input)) return bad;
        req.uri.push_back(static_cast<char>(input));
        return indeterminate;
    case http_version_h:
        if (input != 'H') return bad;
        state_ = http_version_t_1;
        return indeterminate;
    case http_version_t_1:
        if (input != 'T') return bad;
        state_ = http_version_t_2;
        return indeterminate;
    case http_version_t_2:
        if (input != 'T') return bad;
        state_ = http_version_p;
        return indeterminate;
    case http_version_p:
        if (input != 'P') return bad;
        state_ = http_version_slash;
        return indeterminate;
    case http_version_slash:
        if (input != '/') return bad;
        // add_digit builds on the value already there, so both numbers must be zero before the
        // first digit.
        req.http_version_major = 0;
        req.http_version_minor = 0;
        state_ = http_version_major_start;
        return indeterminate;
    case http_version_major_start:
        if (!is_digit(input) || !add_digit(req.http_version_major, input)) return bad;
        state_ = http_version_major;
        return indeterminate;
    case http_version_major:
        if (input == '.') {
            state_ = http_version_minor_start;
            return indeterminate;
        }
        if (!is_digit(input) || !add_digit(req.http_version_major, input)) return bad;
        return indeterminate;
    case http_version_minor_start:
        if (!is_digit(input) || !add_digit(req.http_version_minor, input)) return bad;
        state_ = http_version_minor;
        return indeterminate;
    case http_version_minor:
        if (input == '\r') {
            state_ = expecting_newline_1;
            return indeterminate;
        }
        if (!is_digit(input) || !add_digit(req.http_version_minor, input)) return bad;
        return indeterminate;
    case expecting_newline_1:
        if (input != '\n') return bad;
        state_ = header_line_start;
        return indeterminate;
    case header_line_start:
        if (input == '\r') {
            state_ = expecting_newline_3;
            return indeterminate;
        }
        // A continuation appends to the last header, so one must exist. On the first header line a
        // space falls through to the token test and is bad.
        if (!req.headers.empty() && (input == ' ' || input == '\t')) {
            state_ = header_lws;
            return indeterminate;
        }
        // Tested before the push: with 100 headers stored, the first byte of another name is bad.
        // Continuation lines add no header, so only the head size bounds them.
        if (!is_token(input) || req.headers.size() >= max_headers) return bad;
        req.headers.push_back(header());
        req.headers.back().name.push_back(static_cast<char>(input));
        state_ = header_name;
        return indeterminate;
    case header_lws:
        if (input == '\r') {
            state_ = expecting_newline_2;
            return indeterminate;
        }
        // Leading blanks of a continuation are dropped and no separator is added, so "b" continued
        // by " \tc" becomes "bc".
        if (input == ' ' || input == '\t') return indeterminate;
        if (is_ctl(input)) return bad;
        state_ = header_value;
        req.headers.back().value.push_back(static_cast<char>(input));
        return indeterminate;
    case header_name:
        if (input == ':') {
            state_ = space_before_header_value;
            return indeterminate;
        }
        if (!is_token(input)) return bad;
        req.headers.back().name.push_back(static_cast<char>(input));
        return indeterminate;
    case space_before_header_value:
        // Exactly one space is consumed here. A second one belongs to the value, so "A:  b" gives
        // " b", while "A:b" is bad.
        if (input != ' ') return bad;
        state_ = header_value;
        return indeterminate;
    case header_value:
        if (input == '\r') {
            state_ = expecting_newline_2;
            return indeterminate;
        }
        // This refuses a tab inside a value too; tabs are accepted only in the leading blanks of a
        // continuation.
        if (is_ctl(input)) return bad;
        req.headers.back().value.push_back(static_cast<char>(input));
        return indeterminate;
    case expecting_newline_2:
        if (input != '\n') return bad;
        state_ = header_line_start;
        return indeterminate;
    case expecting_newline_3:
        // Returning good here makes parse stop right after the line feed, so bytes of a body are
        // never consumed.
        return input == '\n' ? good : bad;
    }
    // Reached only if state_ holds none of the listed values, since each case returns.
    return bad;
}

}  // namespace http::server3
