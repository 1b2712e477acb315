// For tests: a peer on a free loopback port that answers the frames it
// receives by a script, one connection at a time, and counts the
// connections it accepted and the requests that reached it.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/frame.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/server/testing/ping_processor.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kel::testing {

// A socket listening on a free loopback port, whose endpoint goes to
// `endpoint`. Throws std::runtime_error.
inline int listen_on_loopback(int backlog, boost::asio::ip::tcp::endpoint& endpoint) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    endpoint = {boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port)};
    return listener;
}

class scripted_peer {
public:
    enum class script {
        answer,             // every request gets the fixed arc
        answer_then_close,  // the first request of a connection is answered, then it is closed
        silent,             // requests are read and never answered
        reset,              // a request makes the peer reset the connection
        close,              // a request makes the peer close the connection in order
        wrong_version,      // the answer's frame announces protocol version 13
    };

    explicit scripted_peer(script s) : script_(s) {
        listener_ = listen_on_loopback(16, endpoint_);
        thread_ = std::thread([this] { serve(); });
    }

    ~scripted_peer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    int connects() const { return connects_; }
    int requests() const { return requests_; }

    // The wire form of the fixed arc's frame, with another version if asked.
    static bytes answer_frame(std::uint16_t version = network::protocol_version) {
        serialization::gather_list pieces;
        buffer<scalable_allocator> scratch;
        network::marshal_chord_message(pieces, scratch, chord::chord_message(fixed_arc()));
        bytes frame = gathered(pieces);
        frame[0] = static_cast<std::uint8_t>(version);
        frame[1] = static_cast<std::uint8_t>(version >> 8);
        return frame;
    }

private:
    // Waits for `fd` to be readable; false once the peer is stopping.
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (readable(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connects_;
            converse(connection);
        }
    }

    void converse(int connection) {
        network::frame_reader reader(256);
        if (reader.start()) return end(connection);
        while (readable(connection)) {
            const auto area = reader.read_area();
            const ssize_t n = ::recv(connection, area.data(), area.size(), 0);
            if (n <= 0 || reader.on_read({}, static_cast<std::size_t>(n))) break;
            while (reader.complete()) {
                ++requests_;
                if (!act(connection)) return;
                if (reader.next_frame()) return end(connection);
            }
        }
        end(connection);
    }

    // Answers one request; false when the connection is gone.
    bool act(int connection) {
        switch (script_) {
            case script::answer: return send_all(connection, answer_frame());
            case script::answer_then_close:
                send_all(connection, answer_frame());
                end(connection);
                return false;
            case script::silent: return true;
            case script::reset: {
                const linger abort_on_close{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                ::close(connection);
                return false;
            }
            case script::close: end(connection); return false;
            case script::wrong_version: return send_all(connection, answer_frame(13));
        }
        return false;
    }

    static bool send_all(int connection, const bytes& data) {
        return ::send(connection, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    static void end(int connection) {
        ::shutdown(connection, SHUT_RDWR);
        ::close(connection);
    }

    const script script_;
    int listener_ = -1;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback port on which nothing listens.
inline boost::asio::ip::tcp::endpoint closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return {boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port)};
}

}  // namespace kel::testing
