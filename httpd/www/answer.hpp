// What a request's handler answers, and the ways handlers build it.
#pragma once

#include "api/kel_api.h"
#include "config/json/value.hpp"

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
// empty, `callback(document);` as "text/javascript". A callback that is not
// a dotted name of script identifiers (is_callback_name) is never echoed:
// the answer is 400.
answer& json_answer(answer& a, const std::string& callback, const std::string& document);

// True for names such as "cb" or "a.b_1": identifiers of letters, digits
// and "_", not starting with a digit, joined by single dots.
bool is_callback_name(const std::string& callback);

// The text of `document`; empty when it nests deeper than the generator
// allows (no document of the bridge does).
std::string render(const json::value& document);

// The client library's message for `status` ("Connection refused." for 14).
std::string api_error_text(kel_error_t status);

}  // namespace kel::www
