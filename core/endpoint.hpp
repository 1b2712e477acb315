// TCP endpoints as text: "host:port", with IPv6 addresses in brackets
// ("[::1]:2836") so that every printed endpoint reads back.
//
// Used for the listen address and peers of the configuration, for the client
// handle's connect calls and in log lines.
#pragma once

#include "core/tcp_endpoint.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::network {

// Reads "host:port" or "[host]:port" from the start of `text`: the host is one
// or more 7-bit ASCII characters (no ':' outside brackets, no ']' inside), the
// port a decimal number up to 65535 (leading zeros allowed). Characters after
// the port are not examined. A text of another form gives invalid_argument;
// otherwise the result is that of resolve_endpoint. On failure `endpoint` is
// the unspecified endpoint (0.0.0.0 port 0).
boost::system::error_code parse_endpoint(std::string_view text, tcp_endpoint& endpoint);

// An address literal is taken as it is; any other host is looked up with the
// system's resolver (address families configured on this machine only) and
// its first address is used. Blocks the calling thread for the lookup. On
// failure `endpoint` is the unspecified endpoint.
boost::system::error_code resolve_endpoint(const std::string& host, std::uint16_t port,
                                           tcp_endpoint& endpoint);

// "127.0.0.1:2836", "[::1]:2836" (with the scope identifier when set).
std::string endpoint_to_string(const tcp_endpoint& endpoint);

}  // namespace kel::network
