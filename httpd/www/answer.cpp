/*
 * Fills the answer that a handler returns, either a bare status or JSON text that may be wrapped
 * in a script call. The helpers that take an answer hand the same reference back, so a handler can
 * fill it and return in one statement.
 */
#include "httpd/www/answer.hpp"

#include "config/json/generator.hpp"

namespace kel::www {

answer& status_answer(answer& a, std::int32_t status) {
    a.status = status;
    a.content.clear();
    a.content_type.clear();
    return a;
}

bool is_callback_name(const std::string& callback) {
    bool at_identifier_start = true;
    for (const char c : callback) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A dot counts only after a finished identifier, so ".a" and "a..b" fail in the loop,
        // while "a." and the empty name fail at the final return.
        if (c == '.' && !at_identifier_start) {
            at_identifier_start = true;
        } else if (letter || (digit && !at_identifier_start)) {
            at_identifier_start = false;
        } else {
            return false;
        }
    }
    return !at_identifier_start;
}

answer& json_answer(answer& a, const std::string& callback, const std::string& document) {
    if (!callback.empty() && !is_callback_name(callback)) return status_answer(a, 400);
    a.status = 200;
    if (callback.empty()) {
        a.content = document;
        a.content_type = "application/json";
    } else {
        a.content = callback + "(" + document + ");";
        a.content_type = "text/javascript";
    }
    return a;
}

std::string render(const json::value& document) {
    boost::system::error_code error;
    return json::generate(document, error);
}

std::string api_error_text(kel_error_t status) {
    char message[1024] = {};
    kel_error(status, message, sizeof message);
    // Ends the text inside the buffer even if the message filled all of it.
    message[sizeof message - 1] = '\0';
    return message;
}

}  // namespace kel::www
