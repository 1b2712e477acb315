#include "httpd/server/connection.hpp"

#include "httpd/server/request_handler.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace http::server3 {
namespace {

using boost::asio::ip::tcp;

// A client that sends half a request and goes silent loses the connection
// once the idle time has passed, without a reply.
TEST(connection, silent_client_is_closed_after_the_idle_time) {
    boost::asio::io_context io;
    const request_handler handler("html", tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836));
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto served = std::make_shared<connection>(io, handler, std::chrono::milliseconds(200));
    acceptor.async_accept(served->socket(), [served](const boost::system::error_code& error) {
        if (!error) served->start();
    });

    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    boost::asio::write(client, boost::asio::buffer(std::string("GET / HTTP/1.0\r\nHost: x\r\n")));
    std::string received;
    boost::system::error_code read_error;
    bool read_done = false;
    boost::asio::async_read(client, boost::asio::dynamic_buffer(received),
                            [&](const boost::system::error_code& error, std::size_t) {
                                read_error = error;
                                read_done = true;
                            });
    served.reset();
    const auto started = std::chrono::steady_clock::now();
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(read_done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(read_error, boost::asio::error::eof);
    EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace http::server3
