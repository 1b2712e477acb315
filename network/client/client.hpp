// A network client: one pooled connection to one node endpoint, with the
// request time-out it was made with. Shared by reference count; used by one
// request at a time (idle in a client_cache, or held by exactly one
// request). The last reference closes the connection.
#pragma once

#include "network/client/client_socket.hpp"
#include "network/client/reply_result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace kel::network {

class client {
public:
    // `timeout` bounds each connect, send and receive; 0 for none.
    client(boost::asio::io_context& loop, const boost::asio::ip::tcp::endpoint& endpoint,
           std::chrono::seconds timeout);

    const boost::asio::ip::tcp::endpoint& endpoint() const noexcept { return endpoint_; }
    std::chrono::seconds timeout() const noexcept { return timeout_; }
    base_socket& socket() noexcept { return socket_; }
    boost::asio::io_context& loop() noexcept { return loop_; }

    // Connects the socket when it is closed, or when the peer closed the
    // idle connection: two tries one second apart, all of it by `until` too
    // (no second try when its pause would pass it). Nothing when open.
    boost::system::error_code connect(deadline until = deadline::max());

    // The same with one try and no pause, for a caller on an event-loop
    // thread that serves others meanwhile.
    boost::system::error_code connect_once(deadline until = deadline::max());

    // Closes the connection and connects again, once, by `until` at the latest.
    boost::system::error_code reconnect(deadline until = deadline::max());

    // One attempt: connect when needed, send, receive, decode, all of it
    // within the time-out and by `until`. `sent` tells whether the request
    // was handed to the socket completely; nothing is sent once `until` has
    // passed.
    reply_result exchange(const chord::chord_message& request, bool& sent, deadline until = deadline::max());

private:
    boost::asio::io_context& loop_;
    const boost::asio::ip::tcp::endpoint endpoint_;
    const std::chrono::seconds timeout_;
    base_socket socket_;
};

using client_ptr = std::shared_ptr<client>;

}  // namespace kel::network
