#include "httpd/server/connection.hpp"

#include "httpd/server/request_handler.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

namespace http::server3 {
namespace {

// Bytes handed to the socket at most per partial write of a reply.
constexpr std::size_t largest_reply_write = 64 * 1024;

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
    // Moving the expiry cancels the wait on the request; the reply has its
    // own deadline so that a client that never reads cannot hold it.
    replying_ = true;
    write_deadline_ = std::chrono::steady_clock::now() + write_timeout_;
    arm_timer(write_deadline_);
    // The condition runs between the partial writes, on the strand the
    // completion is bound to.
    auto self = shared_from_this();
    boost::asio::async_write(
        socket_, reply_.to_buffers(),
        [self](const boost::system::error_code& error, std::size_t sent) {
            return self->note_write_progress(error, sent);
        },
        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error, std::size_t) {
            self->handle_write(error);
        }));
}

std::size_t connection::note_write_progress(const boost::system::error_code& error, std::size_t bytes_sent) {
    if (error) return 0;
    // The timer is not touched here: when it fires, it finds the later
    // deadline and waits on.
    if (bytes_sent - sent_at_deadline_ >= write_progress) {
        sent_at_deadline_ = bytes_sent;
        write_deadline_ = std::chrono::steady_clock::now() + write_timeout_;
    }
    return largest_reply_write;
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
    if (replying_ && write_deadline_ > timer_.expiry()) {
        arm_timer(write_deadline_);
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
