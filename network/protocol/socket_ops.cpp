/*
 * Ends TCP connections and words the log lines about them. Calls on the socket use the overloads
 * that take an error code, so a connection that is already gone does not raise an exception. An
 * orderly close and an unknown remote endpoint are logged as detailed, failed reads and writes as
 * errors.
 */
#include "network/protocol/socket_ops.hpp"

#include "core/log/log.hpp"
#include "core/text_format.hpp"

namespace kel::network {

using tcp = boost::asio::ip::tcp;

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Shutdown fails on a socket that is not connected; its error is dropped so that the close
    // still runs and frees the handle.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

tcp::endpoint remote_endpoint(tcp::socket& socket, const void* owner, boost::system::error_code& ec) {
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) return remote;
    log::log(log::log_level::detailed, boost::format("session %p:%p - cannot get remote endpoint: %s") % owner %
                                           socket.native_handle() % ec.message());
    // Callers tell failure by `ec`, which stays set; the endpoint is only a placeholder.
    return no_endpoint();
}

void log_peer_closed(const void* owner, tcp::socket& socket, const std::string& peer) {
    log::log(log::log_level::detailed,
             boost::format("session %p:%p gracefully closed by peer %s") % owner % socket.native_handle() % peer);
}

void log_receive_failure(const void* owner, tcp::socket& socket, const std::string& peer,
                         const boost::system::error_code& ec) {
    log::log(log::log_level::error, boost::format("session %p:%p - cannot receive data from %s: %s") % owner %
                                        socket.native_handle() % peer % ec.message());
}

void log_send_failure(const void* owner, tcp::socket& socket, const std::string& peer,
                      const boost::system::error_code& ec, std::uint64_t written, std::uint64_t requested) {
    // Boost.Format fills the placeholders in order and by default throws when their number differs
    // from the arguments, so text and chain change together. Here the peer comes last.
    log::log(log::log_level::error, boost::format("session %p:%p - cannot send data: %s (%s sent, %s requested) to %s") %
                                        owner % socket.native_handle() % ec.message() %
                                        text::format_size(written, "B", 1024.0) %
                                        text::format_size(requested, "B", 1024.0) % peer);
}

}  // namespace kel::network
