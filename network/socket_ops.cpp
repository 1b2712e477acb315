/*
 * Closes a socket and looks up its peer through error codes instead of exceptions, so both can be
 * used on a connection that has already failed.
 */
#include "network/socket_ops.hpp"

#include "core/log.hpp"

namespace kel::network {

using tcp = boost::asio::ip::tcp;

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Shutting down an unconnected socket fails; taking the error as a value lets the close still
    // run.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

tcp::endpoint remote_endpoint(tcp::socket& socket, const void* owner, boost::system::error_code& ec) {
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) return remote;
    log::log(log::log_level::detailed, boost::format("session %p:%p - cannot get remote endpoint: %s") % owner %
                                           socket.native_handle() % ec.message());
    return no_endpoint();
}

}  // namespace kel::network
