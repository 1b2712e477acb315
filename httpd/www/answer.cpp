#include "httpd/www/answer.hpp"

namespace kel::www {

answer& status_answer(answer& a, std::int32_t status) {
    a.status = status;
    a.content.clear();
    a.content_type.clear();
    return a;
}

answer& json_answer(answer& a, const std::string& callback, const std::string& document) {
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

std::string api_error_text(kel_error_t status) {
    char message[1024] = {};
    kel_error(status, message, sizeof message);
    message[sizeof message - 1] = '\0';
    return message;
}

}  // namespace kel::www
