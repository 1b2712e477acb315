// Options of the sockets a node opens towards its peers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace kel::network {

// Applied right after a client socket connects: no-delay on, debug off,
// reuse-address off, keep-alive off, linger off. A failure is logged as a
// warning and stops the options that follow; the connection is kept.
void set_socket_options(boost::asio::ip::tcp::socket& socket);

// Sets the kernel's receive and send time-outs of `socket` to `timeout`.
// Generic invalid_argument for 0, nothing set. The client bounds its own
// operations with deadlines; these options cover any blocking call left.
boost::system::error_code set_client_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::seconds timeout);

}  // namespace kel::network
