// For tests: a loopback address whose connects never complete, as with a
// firewalled host. The listener's accept queue is full and nobody accepts,
// so the kernel drops every further connection request and the connecting
// side waits for its own time-out.
#pragma once

#include "network/client/testing/scripted_peer.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace kel::testing {

class unanswered_peer {
public:
    unanswered_peer() {
        listener_ = listen_on_loopback(0, endpoint_);
        // Fill the queue: connect until one connect stays pending.
        for (int filled = 0; filled < 64; ++filled) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            fillers_.push_back(fd);
            if (::connect(fd, endpoint_.data(), static_cast<socklen_t>(endpoint_.size())) == 0) continue;
            pollfd done{fd, POLLOUT, 0};
            if (::poll(&done, 1, 200) == 0) return;
        }
        throw std::runtime_error("unanswered peer cannot fill its accept queue");
    }

    ~unanswered_peer() {
        for (const int fd : fillers_) ::close(fd);
        ::close(listener_);
    }

    unanswered_peer(const unanswered_peer&) = delete;
    unanswered_peer& operator=(const unanswered_peer&) = delete;

    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace kel::testing
