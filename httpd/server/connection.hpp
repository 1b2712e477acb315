// One accepted TCP connection of the HTTP server: read one request, have the
// request handler fill the reply, write it, shut the socket down. No
// keep-alive and no pipelining.
//
// Owned by shared references: the server's while it waits for the accept,
// afterwards only those of its own pending operations, so it ends with the
// last of them. Its completions run on its own strand, one at a time; the
// members are touched from those completions only.
//
// A client that has not sent a complete request within idle_timeout of the
// start, or that sends a head beyond the parser's bounds, loses the
// connection (the latter after a 400 reply). A reply must keep moving: each
// write_timeout, at least write_progress more of its bytes (or all that are
// left) must have been taken by the socket, else the socket is reset and the
// reply freed. So a client that reads steadily gets the whole reply however
// long it takes, while one that stops reading, or takes a trickle, holds it
// for at most one write_timeout per write_progress bytes.
#pragma once

#include "httpd/server/reply.hpp"
#include "httpd/server/request.hpp"
#include "httpd/server/request_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace http::server3 {

class request_handler;

class connection : public std::enable_shared_from_this<connection> {
public:
    static constexpr std::chrono::seconds default_idle_timeout{30};
    static constexpr std::chrono::seconds default_write_timeout{30};
    static constexpr std::size_t write_progress = 16 * 1024;

    // REQUIRES: `handler` outlives the connection.
    connection(boost::asio::io_context& io_context, const request_handler& handler,
               std::chrono::steady_clock::duration idle_timeout = default_idle_timeout,
               std::chrono::steady_clock::duration write_timeout = default_write_timeout);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The socket the server's accept delivers into.
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Starts the first read and the idle timer. Called once, after the accept.
    void start();

private:
    void arm_timer(std::chrono::steady_clock::time_point deadline);
    void disarm_timer();
    void read();
    void handle_read(const boost::system::error_code& error, std::size_t bytes_transferred);
    void write();
    // The write's completion condition: moves the deadline on progress.
    std::size_t note_write_progress(const boost::system::error_code& error, std::size_t bytes_sent);
    void handle_write(const boost::system::error_code& error);
    void handle_timeout(const boost::system::error_code& error);

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const request_handler& request_handler_;
    const std::chrono::steady_clock::duration idle_timeout_;
    const std::chrono::steady_clock::duration write_timeout_;
    std::array<char, 8192> buffer_;
    request request_;
    request_parser request_parser_;
    reply reply_;
    bool replying_ = false;  // the reply is being written
    std::chrono::steady_clock::time_point write_deadline_;
    std::size_t sent_at_deadline_ = 0;  // bytes of the reply sent when the deadline last moved
};

using connection_ptr = std::shared_ptr<connection>;

}  // namespace http::server3
