// The listening side of the node network server: the service "asynchronous
// acceptor", with its own event-loop thread on which the accept loop and its
// retry timer run.
#pragma once

#include "core/multiplexer.hpp"
#include "core/service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

namespace kel::network {

// Opens `acceptor` for the endpoint's protocol, sets its options (debug
// off, no-delay on, aborted connections not reported, keep-alive off, linger
// off, IPv6-only for an IPv6 endpoint, address reuse on: on Linux that still
// refuses a second listener on the same endpoint, and lets a restarted node
// bind while the connections of the last run linger), binds it and listens
// with the system's maximum backlog. A failure is logged "could not create acceptor:
// %s" and returned.
boost::system::error_code create_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp::endpoint& endpoint);

class asynchronous_acceptor : public service<asynchronous_acceptor> {
public:
    explicit asynchronous_acceptor(const boost::asio::ip::tcp::endpoint& listen_on);
    ~asynchronous_acceptor();

    // The listening socket; it belongs to the acceptor's thread once started.
    boost::asio::ip::tcp::acceptor& acceptor() noexcept { return acceptor_; }
    boost::asio::io_context& io_context() noexcept { return multiplexer_.io_context(); }

    // Where it listens: the configured endpoint with the port the system
    // chose when it was 0. REQUIRES: running.
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // The configured endpoint, whether running or not; any thread.
    const boost::asio::ip::tcp::endpoint& listen_on() const noexcept { return listen_on_; }

    // Acceptor's thread. Whether a retry set by retry_later is still ahead.
    bool retry_pending() const;

    using retry_handler = std::function<void(const boost::system::error_code&)>;

    // Acceptor's thread. Calls `handler` with the wait's outcome `delay`
    // from now (operation_aborted when the acceptor stops first).
    void retry_later(std::chrono::microseconds delay, retry_handler handler);

    // Acceptor's thread. The same, at the time the last retry_later set.
    void wait_retry(retry_handler handler);

private:
    friend class service<asynchronous_acceptor>;
    boost::system::error_code on_start();
    void on_stop();

    multiplexer multiplexer_;
    // Expires at the time of the next allowed accept; starts in the past.
    boost::asio::steady_timer retry_timer_;
    const boost::asio::ip::tcp::endpoint listen_on_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kel::network
