// What server sessions and client sockets do alike with their TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace kel::network {

// Shuts the socket down both ways and closes it, ignoring errors, which
// cancels its pending operations. Harmless on a closed socket.
void close_socket(boost::asio::ip::tcp::socket& socket);

// The peer's endpoint; on failure logs "session %p:%p - cannot get remote
// endpoint: %s" (detailed) with `owner` and the socket's handle, and returns
// the unspecified endpoint with the error.
boost::asio::ip::tcp::endpoint remote_endpoint(boost::asio::ip::tcp::socket& socket, const void* owner,
                                               boost::system::error_code& ec);

// The lines that tell how a connection's read or write ended, the same for
// a server session and a client socket; `owner` is the session or socket
// and `peer` the peer's text.
//   "session %p:%p gracefully closed by peer %s" (detailed)
void log_peer_closed(const void* owner, boost::asio::ip::tcp::socket& socket, const std::string& peer);
//   "session %p:%p - cannot receive data from %s: %s" (error)
void log_receive_failure(const void* owner, boost::asio::ip::tcp::socket& socket, const std::string& peer,
                         const boost::system::error_code& ec);
//   "session %p:%p - cannot send data: %s (%s sent, %s requested) to %s" (error)
void log_send_failure(const void* owner, boost::asio::ip::tcp::socket& socket, const std::string& peer,
                      const boost::system::error_code& ec, std::uint64_t written, std::uint64_t requested);

// The unspecified IPv4 endpoint 0.0.0.0 port 0, which stands for none.
inline boost::asio::ip::tcp::endpoint no_endpoint() {
    return {boost::asio::ip::address_v4::any(), 0};
}

}  // namespace kel::network
