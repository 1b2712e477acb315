/*
 * Runs a real server on the loopback interface and compares the bytes a client receives. One
 * helper keeps a server running for the length of a test, the other plays a client that writes
 * pieces and reads until the connection closes. The tests cover requests arriving in pieces,
 * malformed and oversized ones, a port already in use, and a spell without free descriptors.
 */
#include "httpd/server/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/testing/log_capture.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace http::server3 {
namespace {

using boost::asio::ip::tcp;

// A server on a free loopback port, run on a thread of the test.
class running_server {
public:
    // The server is built before the thread starts, because members are initialised in declaration
    // order. Its constructor already listens, so a client may connect before run has begun.
    running_server() : server_(settings()), thread_([this] { server_.run(); }) {}
    ~running_server() {
        // Stopping comes first, or the join would wait forever. A stop that overtakes run also
        // works, since a stopped io_context makes run return at once.
        server_.stop();
        thread_.join();
    }
    tcp::endpoint endpoint() const { return server_.local_endpoint(); }

private:
    static kel::httpd::configuration settings() {
        kel::httpd::configuration c;
        // Port 0 lets the system choose a free port, which endpoint() then reports.
        c.listen_on = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        c.threads = 2;
        return c;
    }
    server server_;
    std::thread thread_;
};

// Sends each piece in its own write, then reads until the server closes;
// gives up after ten seconds.
std::string exchange(const tcp::endpoint& server, const std::vector<std::string>& pieces) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server);
    // Without this, small writes could be held back and merged, and the pieces would be less
    // likely to arrive separately.
    socket.set_option(tcp::no_delay(true));
    for (const std::string& piece : pieces) boost::asio::write(socket, boost::asio::buffer(piece));
    std::string received;
    // The read has no size limit of its own, so it ends when the server closes or an error occurs.
    // The handler ignores the error because the text received so far is the result.
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                            [](const boost::system::error_code&, std::size_t) {});
    io.run_for(std::chrono::seconds(10));
    return received;
}

const std::string stock_400 =
    "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";

// An unknown route is answered 400 and not 404, so the text for malformed requests serves here
// too.
TEST(server, one_byte_per_write_client_is_answered_and_closed) {
    running_server s;
    const std::string request = "GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::string> bytes;
    for (char c : request) bytes.emplace_back(1, c);
    EXPECT_EQ(exchange(s.endpoint(), bytes), stock_400);
}

TEST(server, bad_requests_get_the_stock_400) {
    running_server s;
    // In turn: a bare line feed, a version above its cap, and a target that passes the head bound.
    // The last is answered although the head never ends.
    EXPECT_EQ(exchange(s.endpoint(), {"GET / HTTP/1.0\n\n"}), stock_400);
    EXPECT_EQ(exchange(s.endpoint(), {"GET / HTTP/4294967296.0\r\n\r\n"}), stock_400);
    EXPECT_EQ(exchange(s.endpoint(), {"GET /" + std::string(20000, 'a')}), stock_400);
}

TEST(server, busy_port_fails_in_bind) {
    running_server s;
    kel::httpd::configuration c;
    // The first server still listens on this port. Both set reuse_address, which on Linux does not
    // let a second socket bind a port being listened on.
    c.listen_on = s.endpoint();
    try {
        server second(c);
        FAIL() << "a second server bound the same port";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
}

// While no descriptor is free the accept fails; the server logs it, waits,
// and serves the client once descriptors are back.
TEST(server, accept_without_descriptors_is_retried) {
    // Declared before the server so that it is destroyed after it and outlives the server's
    // threads.
    kel::testing::log_capture log;
    running_server s;
    boost::asio::io_context io;
    tcp::socket client(io);
    // Opened now because the client needs its descriptor before the limit drops; connecting later
    // takes no new one.
    client.open(tcp::v4());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number. The limit is one above the highest number allowed, so if
    // 10 is free first, a limit of 10 leaves only 0 to 9, all in use. Descriptors already open
    // keep working.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    // Succeeds without an accept, because the kernel completes the connection and queues it on the
    // listening socket.
    client.connect(s.endpoint());
    bool logged = false;
    // Polls for up to 500 times 20 ms, ten seconds in all.
    for (int i = 0; i < 500 && !logged; ++i) {
        for (const std::string& m : log.messages()) logged = logged || m.rfind("accept failed: ", 0) == 0;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Restored before the log is judged, so that the retried accept can get a descriptor. Only the
    // soft limit was lowered, so raising it again needs no privilege.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(logged);

    // The client is still the one queued earlier; the server takes it up when its one-second retry
    // delay has passed.
    boost::asio::write(client, boost::asio::buffer(std::string("GET /none HTTP/1.0\r\n\r\n")));
    std::string received;
    boost::asio::async_read(client, boost::asio::dynamic_buffer(received),
                            [](const boost::system::error_code&, std::size_t) {});
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(received, stock_400);
}

}  // namespace
}  // namespace http::server3
