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
// connection (the latter after a 400 reply). A reply must keep moving: in
// each write_timeout, the client must have acknowledged at least
// write_progress more of its bytes (or the write must have ended), else the
// socket is reset and the reply freed. What the kernel holds of a reply is
// bounded by a small send buffer, and what it holds unacknowledged does not
// count, so progress means bytes that reached the client. A client that
// reads steadily gets the whole reply however long it takes, while one that
// stops reading, or takes a trickle, holds it for at most one write_timeout
// beyond its last progress.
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
#include <cstdint>
#include <memory>

namespace http::server3 {

class request_handler;

class connection : public std::enable_shared_from_this<connection> {
public:
    static constexpr std::chrono::seconds default_idle_timeout{30};
    static constexpr std::chrono::seconds default_write_timeout{30};
    static constexpr std::size_t write_progress = 16 * 1024;
    // Send buffer of an accepted socket (the kernel doubles it). Without a
    // bound it grows to megabytes, which a slow client drains for minutes.
    // Below one loopback segment (64 KiB) in the doubled buffer, loopback
    // replies slow to about 2 MB/s.
    static constexpr int send_buffer_size = 64 * 1024;

    // REQUIRES: `handler` outlives the connection.
    connection(boost::asio::io_context& io_context, const request_handler& handler,
               std::chrono::steady_clock::duration idle_timeout = default_idle_timeout,
               std::chrono::steady_clock::duration write_timeout = default_write_timeout);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The socket the server's accept delivers into.
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Bounds the socket's send buffer, starts the first read and the idle
    // timer. Called once, after the accept.
    void start();

private:
    void arm_timer(std::chrono::steady_clock::time_point deadline);
    void disarm_timer();
    void read();
    void handle_read(const boost::system::error_code& error, std::size_t bytes_transferred);
    void write();
    // The write's completion condition: counts the bytes the socket took.
    std::size_t note_bytes_taken(const boost::system::error_code& error, std::size_t bytes_taken);
    // Whether the client acknowledged write_progress more bytes of the reply
    // since the last call.
    bool reply_moved();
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
    bool replying_ = false;             // the reply is being written
    std::size_t taken_ = 0;             // bytes of the reply the socket took
    std::uint64_t acknowledged_ = 0;    // of those, acknowledged at the last check
};

using connection_ptr = std::shared_ptr<connection>;

}  // namespace http::server3
