// A request as the parser received it: nothing is decoded.
#pragma once

#include "httpd/server/header.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace http::server3 {

struct request {
    std::string method;
    std::string uri;
    std::int32_t http_version_major = 0;
    std::int32_t http_version_minor = 0;
    std::vector<header> headers;
};

}  // namespace http::server3
