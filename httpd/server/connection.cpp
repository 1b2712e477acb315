#include "httpd/server/connection.hpp"

#include "httpd/server/request_handler.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

namespace http::server3 {

connection::connection(boost::asio::io_context& io_context, const request_handler& handler,
                       std::chrono::steady_clock::duration idle_timeout)
    : strand_(boost::asio::make_strand(io_context)),
      socket_(strand_),
      timer_(strand_),
      request_handler_(handler),
      idle_timeout_(idle_timeout) {}

void connection::start() {
    timer_.expires_after(idle_timeout_);
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code& error) { self->handle_timeout(error); }));
    read();
}

void connection::read() {
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            boost::asio::bind_executor(strand_, [self = shared_from_this()](
                                                                    const boost::system::error_code& error,
                                                                    std::size_t bytes) { self->handle_read(error, bytes); }));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes_transferred) {
    if (error) {
        timer_.cancel();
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
    // The reply is being sent: the idle time no longer applies.
    replying_ = true;
    timer_.cancel();
    boost::asio::async_write(
        socket_, reply_.to_buffers(),
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                        std::size_t) { self->handle_write(error); }));
}

void connection::handle_write(const boost::system::error_code& error) {
    if (!error) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void connection::handle_timeout(const boost::system::error_code& error) {
    if (error || replying_) return;  // the request arrived or the peer left
    // Closing fails the pending read, which ends the connection.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace http::server3
