#include "httpd/server/connection.hpp"

#include "core/testing/scoped_test_directory.hpp"
#include "httpd/server/request_handler.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Serves `size` random bytes (so that compression does not shrink them) as
// /view/big.bin through one connection with the bridge's own socket
// settings, to a client with a small receive buffer, so that what the
// client reads paces the reply.
class paced_reply : public ::testing::Test {
protected:
    void serve(std::size_t size, std::chrono::steady_clock::duration write_timeout) {
        std::string content(size, '\0');
        std::mt19937 random(11);
        for (char& c : content) c = static_cast<char>(random());
        ASSERT_TRUE(kel::testing::write_file(root_.path() / "big.bin", content));
        handler_ = std::make_unique<request_handler>(root_.path().string(),
                                                     tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836));
        auto served = std::make_shared<connection>(server_io_, *handler_, std::chrono::seconds(10), write_timeout);
        acceptor_.async_accept(served->socket(), [served](const boost::system::error_code& error) {
            if (!error) served->start();
        });
        server_thread_ = std::thread([this] { server_io_.run_for(std::chrono::seconds(60)); });
        client_.open(tcp::v4());
        client_.set_option(tcp::socket::receive_buffer_size(4096));
        client_.connect(acceptor_.local_endpoint());
        boost::asio::write(client_, boost::asio::buffer(std::string("GET /view/big.bin HTTP/1.0\r\n\r\n")));
    }

    // Reads `chunk` bytes per `pause` until the end of the reply, an error or
    // `limit`; the bytes read, headers included.
    std::size_t read_paced(std::size_t chunk, std::chrono::milliseconds pause, std::chrono::seconds limit,
                           boost::system::error_code& error) {
        std::vector<char> buffer(chunk);
        std::size_t total = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!error && std::chrono::steady_clock::now() < deadline) {
            total += boost::asio::read(client_, boost::asio::buffer(buffer), error);
            std::this_thread::sleep_for(pause);
        }
        return total;
    }

    void TearDown() override {
        client_.close();
        server_io_.stop();
        if (server_thread_.joinable()) server_thread_.join();
    }

    kel::testing::scoped_test_directory root_;
    std::unique_ptr<request_handler> handler_;
    boost::asio::io_context server_io_;
    tcp::acceptor acceptor_{server_io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    std::thread server_thread_;
    boost::asio::io_context client_io_;
    tcp::socket client_{client_io_};
};

// The write time of the paced replies: long enough that a loaded machine's
// scheduling pauses do not stall a steady reader for that long.
constexpr std::chrono::seconds paced_write_timeout(1);

// A client that reads steadily gets the whole reply, however much longer
// than the write time the transfer takes.
TEST_F(paced_reply, steady_reader_gets_the_whole_reply) {
    constexpr std::size_t size = 2 << 20;
    serve(size, paced_write_timeout);
    boost::system::error_code error;
    const auto started = std::chrono::steady_clock::now();
    // 64 reads, each followed by a pause: at least 2.5 write times in all.
    const std::size_t received = read_paced(32 << 10, std::chrono::milliseconds(40), std::chrono::seconds(30), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_GT(received, size);  // the head, then every byte of the file
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * paced_write_timeout);
}

// A client that reads steadily, but far slower than the kernel could take
// the reply into its buffers, keeps the reply: what counts is what the
// client read, not what the kernel took at the start.
TEST_F(paced_reply, slow_steady_reader_keeps_the_reply) {
    serve(8 << 20, paced_write_timeout);
    boost::system::error_code error;
    // 64 KiB a second, four times write_progress per write time, for eight
    // write times.
    const std::size_t received = read_paced(8 << 10, std::chrono::milliseconds(125), std::chrono::seconds(8), error);
    EXPECT_FALSE(error) << error.message() << " after " << received << " bytes";
    EXPECT_GT(received, 8 * connection::write_progress);
}

// A client that takes only a trickle (10 KiB a second, less than
// write_progress per write time) holds the reply no longer than one write
// time per little step: it is cut off before the end.
TEST_F(paced_reply, trickling_reader_is_cut_off) {
    constexpr std::size_t size = 2 << 20;
    serve(size, paced_write_timeout);
    boost::system::error_code error;
    const std::size_t received = read_paced(1 << 10, std::chrono::milliseconds(100), std::chrono::seconds(30), error);
    EXPECT_EQ(error, boost::asio::error::connection_reset);
    EXPECT_LT(received, size / 8);
}

}  // namespace
}  // namespace http::server3
