// What a request's handler answers, and the ways handlers build it.
#pragma once

#include "api/kel_api.h"

#include <cstdint>
#include <string>

namespace kel::www {

// A handler that fails sets only `status`; one that succeeds sets 200, the
// content and its type.
struct answer {
    std::int32_t status = 200;
    std::string content;
    std::string content_type;
};

// `status` with no content and no type.
answer& status_answer(answer& a, std::int32_t status);

// 200 with `document` as "application/json", or, when `callback` is not
// empty, `callback(document);` as "text/javascript". The callback comes
// from the URL grammar, which lets only [A-Za-z0-9_.+-] through.
answer& json_answer(answer& a, const std::string& callback, const std::string& document);

// The client library's message for `status` ("Connection refused." for 14).
std::string api_error_text(kel_error_t status);

}  // namespace kel::www
