// libFuzzer entry: arbitrary bytes into the HTTP request parser, as one
// connection would feed them, and every complete request's target into the
// URL decoder. The parser must stay within its bounds on the head.
#include "httpd/server/request_handler.hpp"
#include "httpd/server/request_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace http::server3;
    request_parser parser;
    request req;
    const auto [result, consumed] = parser.parse(req, data, data + size);
    if (consumed < data || consumed > data + size) std::abort();
    if (result != request_parser::good) return 0;

    if (static_cast<std::size_t>(consumed - data) > request_parser::max_head_bytes) std::abort();
    if (req.headers.size() > request_parser::max_headers) std::abort();
    std::string decoded;
    url_decode(req.uri, decoded);
    return 0;
}
