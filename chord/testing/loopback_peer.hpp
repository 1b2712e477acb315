// For tests: one client connection to a node on loopback that sends messages
// or raw bytes and reads back one frame at a time, each step bounded by a
// time-out so that a node that never answers fails the test instead of
// hanging it.
#pragma once

#include "network/client/client_socket.hpp"
#include "network/protocol/testing/bytes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace kel::testing {

class loopback_peer {
public:
    explicit loopback_peer(const boost::asio::ip::tcp::endpoint& node) : socket_(loop_) {
        check(socket_.connect_to(node, soon()), "connect");
    }

    void send(const chord::chord_message& message) { check(socket_.send_message(message, soon()), "send"); }

    void send_bytes(const bytes& data) { boost::asio::write(socket_.socket(), boost::asio::buffer(data)); }

    // The next frame's bytes; the receive error when none arrives.
    boost::system::error_code receive_frame(bytes& frame) {
        if (auto ec = socket_.receive_frame(frame_, soon())) return ec;
        frame.assign(frame_->data(), frame_->data() + frame_->size());
        return {};
    }

    // Sends `request` and decodes its answer, whose byte views stay valid
    // until the next receive.
    chord::chord_message exchange(const chord::chord_message& request) {
        send(request);
        check(socket_.receive_frame(frame_, soon()), "receive");
        chord::chord_message answer;
        check(network::decode_reply(socket_, frame_, answer), "decode");
        return answer;
    }

private:
    static network::deadline soon() { return network::deadline_after(std::chrono::seconds(10)); }

    static void check(const boost::system::error_code& ec, const char* step) {
        if (ec) throw std::runtime_error(std::string(step) + " failed: " + ec.message());
    }

    boost::asio::io_context loop_;
    network::base_socket socket_;
    shared_buffer frame_;
};

}  // namespace kel::testing
