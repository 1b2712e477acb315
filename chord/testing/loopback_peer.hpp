// For tests: one TCP connection to a node on loopback that sends raw bytes
// or messages and reads back one frame at a time, each step bounded by a
// time-out so that a node that never answers fails the test instead of
// hanging it.
#pragma once

#include "network/frame.hpp"
#include "network/testing/bytes.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <stdexcept>

namespace kel::testing {

class loopback_peer {
public:
    explicit loopback_peer(const boost::asio::ip::tcp::endpoint& node) : socket_(loop_) { socket_.connect(node); }

    void send_bytes(const bytes& data) {
        bool done = false;
        boost::system::error_code result;
        boost::asio::async_write(socket_, boost::asio::buffer(data),
                                 [&](const boost::system::error_code& ec, std::size_t) {
                                     result = ec;
                                     done = true;
                                 });
        run_until(done);
        if (result) throw std::runtime_error("send failed: " + result.message());
    }

    void send(const chord::chord_message& message) {
        serialization::gather_list pieces;
        buffer<scalable_allocator> scratch;
        if (network::marshal_chord_message(pieces, scratch, message)) throw std::runtime_error("marshal failed");
        send_bytes(gathered(pieces));
    }

    // The next frame's bytes; an error code when the connection ends first.
    boost::system::error_code receive_frame(bytes& frame) {
        network::frame_reader reader(512);
        if (auto ec = reader.start()) return ec;
        while (!reader.complete()) {
            bool done = false;
            boost::system::error_code read_error;
            std::size_t count = 0;
            socket_.async_read_some(reader.read_area(), [&](const boost::system::error_code& ec, std::size_t n) {
                read_error = ec;
                count = n;
                done = true;
            });
            run_until(done);
            if (auto ec = reader.on_read(read_error, count)) return ec;
        }
        const serialization::input_window window = reader.frame();
        frame.assign(window.cursor, window.cursor + window.remaining);
        return {};
    }

    // Sends `request` and decodes the answer; `frame` keeps the answer's byte
    // views valid.
    chord::chord_message exchange(const chord::chord_message& request, bytes& frame) {
        send(request);
        if (auto ec = receive_frame(frame)) throw std::runtime_error("no answer: " + ec.message());
        serialization::input_window in(frame.data(), frame.size());
        chord::chord_message answer;
        if (auto ec = network::unmarshal_frame(in, answer)) throw std::runtime_error("bad answer: " + ec.message());
        return answer;
    }

private:
    void run_until(const bool& done) {
        loop_.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) loop_.run_one_for(std::chrono::milliseconds(100));
        if (!done) {
            socket_.close();
            loop_.run_for(std::chrono::seconds(1));  // lets the cancelled handler finish
            throw std::runtime_error("the node did not answer in time");
        }
    }

    boost::asio::io_context loop_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace kel::testing
