#include "httpd/server/connection.hpp"

#include "core/testing/scoped_test_directory.hpp"
#include "httpd/server/request_handler.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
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

// A client that asks for a large file and never reads loses the connection
// once the reply could not be sent in time: the connection and its reply
// are freed, although the peer keeps its socket open.
TEST(connection, client_that_never_reads_is_closed_after_the_write_time) {
    kel::testing::scoped_test_directory root;
    std::string content(8 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());  // does not shrink when compressed
    ASSERT_TRUE(kel::testing::write_file(root.path() / "big.bin", content));

    boost::asio::io_context io;
    const request_handler handler(root.path().string(),
                                  tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836));
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto served = std::make_shared<connection>(io, handler, std::chrono::seconds(10), std::chrono::milliseconds(300));
    const std::weak_ptr<connection> watched = served;
    acceptor.async_accept(served->socket(), [served](const boost::system::error_code& error) {
        if (!error) served->start();
    });
    served.reset();

    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(tcp::socket::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    boost::asio::write(client, boost::asio::buffer(std::string("GET /view/big.bin HTTP/1.0\r\n\r\n")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(client.is_open());
}

}  // namespace
}  // namespace http::server3
