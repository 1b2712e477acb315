#include "httpd/server/connection.hpp"

#include "httpd/server/request_handler.hpp"
#include "httpd/server/tcp_acknowledged.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>

namespace http::server3 {
namespace {

// Bytes handed to the socket at most per partial write of a reply.
constexpr std::size_t largest_reply_write = 64 * 1024;

// Bytes of the reply the socket's peer acknowledged. Asked of the kernel
// rather than derived from the bytes the write completions reported: the
// kernel may hold a partial write whose completion has not run yet. When the
// kernel cannot tell, every byte taken counts.
std::uint64_t acknowledged_of(boost::asio::ip::tcp::socket& socket, std::size_t taken) {
    return bytes_acknowledged(socket.native_handle()).value_or(taken);
}

}  // namespace

connection::connection(boost::asio::io_context& io_context, const request_handler& handler,
                       std::chrono::steady_clock::duration idle_timeout,
                       std::chrono::steady_clock::duration write_timeout)
    : strand_(boost::asio::make_strand(io_context)),
      socket_(strand_),
      timer_(strand_),
      request_handler_(handler),
      idle_timeout_(idle_timeout),
      write_timeout_(write_timeout) {}

void connection::start() {
    // A failure leaves the kernel's own size, which the progress check
    // copes with: it counts acknowledged bytes.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::send_buffer_size(send_buffer_size), ignored);
    arm_timer(std::chrono::steady_clock::now() + idle_timeout_);
    read();
}

void connection::arm_timer(std::chrono::steady_clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code& error) { self->handle_timeout(error); }));
}

void connection::disarm_timer() {
    // An expiry that never comes also turns away a completion of the old
    // deadline that is already queued.
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
}

void connection::read() {
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            boost::asio::bind_executor(strand_, [self = shared_from_this()](
                                                                    const boost::system::error_code& error,
                                                                    std::size_t bytes) { self->handle_read(error, bytes); }));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes_transferred) {
    if (error) {
        disarm_timer();
        return;
    }
    // Bytes after the end of the head (a body, a pipelined request) are
    // never looked at: one request per connection.
    const request_parser::result_type result =
        request_parser_.parse(request_, buffer_.data(), buffer_.data() + bytes_transferred).first;
    switch (result) {
    case request_parser::good:
        request_handler_.handle_request(request_, reply_);
        write();
        return;
    case request_parser::bad:
        reply_ = reply::stock_reply(reply::bad_request);
        write();
        return;
    case request_parser::indeterminate:
        read();
        return;
    }
}

void connection::write() {
    // Moving the expiry cancels the wait on the request; the reply is
    // checked for progress each write time so that a client that never
    // reads cannot hold it.
    replying_ = true;
    arm_timer(std::chrono::steady_clock::now() + write_timeout_);
    // The condition runs between the partial writes, on the strand the
    // completion is bound to.
    auto self = shared_from_this();
    boost::asio::async_write(
        socket_, reply_.to_buffers(),
        [self](const boost::system::error_code& error, std::size_t taken) {
            return self->note_bytes_taken(error, taken);
        },
        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error, std::size_t) {
            self->handle_write(error);
        }));
}

std::size_t connection::note_bytes_taken(const boost::system::error_code& error, std::size_t bytes_taken) {
    if (error) return 0;
    taken_ = bytes_taken;
    return largest_reply_write;
}

bool connection::reply_moved() {
    // Counted at the check rather than when the socket takes more: the
    // socket wakes the write only once a good part of its buffer is free,
    // which a slow client may take longer than a write time to read.
    const std::uint64_t acknowledged = acknowledged_of(socket_, taken_);
    const bool moved = acknowledged >= acknowledged_ + write_progress;
    acknowledged_ = acknowledged;
    return moved;
}

void connection::handle_write(const boost::system::error_code& error) {
    disarm_timer();
    if (!error) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void connection::handle_timeout(const boost::system::error_code& error) {
    // A completion queued before the expiry moved finds a later expiry: the
    // deadline it served is gone.
    if (error || timer_.expiry() > std::chrono::steady_clock::now()) return;
    if (replying_ && reply_moved()) {
        arm_timer(std::chrono::steady_clock::now() + write_timeout_);
        return;
    }
    // Closing fails the pending read or write, which ends the connection. A
    // reply is reset, so that what the peer never read does not linger in
    // the kernel either.
    boost::system::error_code ignored;
    if (replying_) socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

}  // namespace http::server3
