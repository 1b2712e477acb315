// The bridge's HTTP/1.0 server: one listening socket, one event loop run by
// a fixed pool of threads, and one connection per accepted client.
//
// Life cycle: construct (binds and listens; raises boost::system::system_error
// naming the failed step "open", "set_option", "bind" or "listen"), run once
// on the constructing thread, then destroy. stop() may be called from any
// thread, any number of times.
#pragma once

#include "httpd/configuration.hpp"
#include "httpd/server/connection.hpp"
#include "httpd/server/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace http::server3 {

class server {
public:
    // Pause before an accept that failed for want of resources is tried again.
    static constexpr std::chrono::seconds accept_retry_delay{1};

    explicit server(const kel::httpd::configuration& configuration);
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts the pool, logs the listening line, and returns once the event
    // loop has stopped and every pool thread has ended. Raises a system
    // error when the pool cannot start or the server can no longer accept
    // connections ("accept"); the loop is stopped and the threads joined first.
    void run();

    // Logs the shutting-down line and stops the event loop.
    void stop();

    // The endpoint the acceptor is bound to (the chosen port for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& error);

    request_handler request_handler_;
    const std::uint32_t thread_count_;
    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;  // used by the accept chain only
    connection_ptr new_connection_;          // used by the accept chain only
    boost::system::error_code accept_failure_;  // written by the accept chain, read after the join
};

}  // namespace http::server3
