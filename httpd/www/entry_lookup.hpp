// "/get": one entry of the cluster as JSON, its content in Base64; and
// "/resolve": the host name of an IP address.
#pragma once

#include "api/kel_api.h"
#include "httpd/www/answer.hpp"
#include "httpd/www/request.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::www {

// Time-out of the entry lookup's client handle.
constexpr std::chrono::seconds entry_lookup_timeout(60);

// The HTTP status of a client status: 0 is 200; 5, 14, 15 and 27 (the node
// cannot be reached) 503; 8 (no such entry) 404; 17 501; anything else 500.
std::int32_t status_of_client_code(kel_error_t status);

// {"alias": alias, "content": Base64 of the bytes}, rendered; empty when
// `data` is null. The generator escapes both texts (the Base64 line feeds
// become "\n").
std::string entry_document(const std::string& alias, const std::uint8_t* data, std::size_t size);

// Reads `alias` from the bridge's node through a handle of its own: 200
// with the entry document, else the status mapped from the library's.
answer& execute(const get& record, answer& a);

// {"hostname": name} from a reverse lookup of the address; an address
// without a name gives its numeric text. 500 when the lookup fails, 404
// when it finds nothing.
answer& execute(const resolve& record, answer& a);

}  // namespace kel::www
