// A scripted node for tests of the client side: it listens on a free
// loopback port, reads framed requests and answers each with what the
// script returns. Each connection is served on a thread of its own; the
// script runs under one lock, so it needs none of its own.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/frame.hpp"
#include "network/protocol/messages.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kel::testing {

class fake_node {
public:
    // Returns the reply to one request, or nothing to drop the connection
    // without answering. Byte views of the reply must stay valid until the
    // next call of the script.
    using script = std::function<std::optional<chord::chord_message>(const chord::chord_message& request)>;

    explicit fake_node(script answer) : answer_(std::move(answer)), acceptor_(io_) {
        using boost::asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        endpoint_ = acceptor_.local_endpoint();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~fake_node() {
        stopping_ = true;
        // Wakes the blocking accept with a connection of our own.
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(endpoint_, ec);
        accept_thread_.join();
        close_connections();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }

    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }
    std::size_t requests() const { return requests_; }

    // Ends every open connection from the node's side, as an idle close does.
    void close_connections() {
        std::lock_guard lock(mutex_);
        for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }

private:
    using socket_ptr = std::shared_ptr<boost::asio::ip::tcp::socket>;

    void accept_loop() {
        while (true) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (stopping_ || ec) return;
            std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            workers_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket) {
        network::frame_reader reader(256);
        if (reader.start()) return;
        while (true) {
            boost::system::error_code ec;
            while (!reader.complete()) {
                const std::size_t n = socket.read_some(reader.read_area(), ec);
                if (reader.on_read(ec, n)) return;
            }
            chord::chord_message request;
            auto frame = reader.frame();
            if (network::unmarshal_frame(frame, request)) return;
            if (!reply(socket, request)) {
                ::shutdown(socket.native_handle(), SHUT_RDWR);
                return;
            }
            if (reader.next_frame()) return;
        }
    }

    bool reply(boost::asio::ip::tcp::socket& socket, const chord::chord_message& request) {
        std::lock_guard lock(script_mutex_);
        ++requests_;
        const std::optional<chord::chord_message> answer = answer_(request);
        if (!answer) return false;
        serialization::gather_list pieces;
        buffer<scalable_allocator> scratch;
        if (network::marshal_chord_message(pieces, scratch, *answer)) return false;
        boost::system::error_code ec;
        boost::asio::write(socket, pieces.pieces(), ec);
        return !ec;
    }

    script answer_;
    std::mutex script_mutex_;  // serialises answer_
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> stopping_{false};

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::thread accept_thread_;

    std::mutex mutex_;  // guards sockets_ and workers_
    std::list<socket_ptr> sockets_;
    std::list<std::thread> workers_;
};

}  // namespace kel::testing
