// What server sessions and client sockets do alike with their TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kel::network {

// Shuts the socket down both ways and closes it, ignoring errors, which
// cancels its pending operations. Harmless on a closed socket.
void close_socket(boost::asio::ip::tcp::socket& socket);

// The peer's endpoint; on failure logs "session %p:%p - cannot get remote
// endpoint: %s" (detailed) with `owner` and the socket's handle, and returns
// the unspecified endpoint with the error.
boost::asio::ip::tcp::endpoint remote_endpoint(boost::asio::ip::tcp::socket& socket, const void* owner,
                                               boost::system::error_code& ec);

// The unspecified IPv4 endpoint 0.0.0.0 port 0, which stands for none.
inline boost::asio::ip::tcp::endpoint no_endpoint() {
    return {boost::asio::ip::address_v4::any(), 0};
}

}  // namespace kel::network
