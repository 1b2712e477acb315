/*
 * Opens, checks and reopens a client's one connection, and runs blocking requests over it.
 * exchange() goes through connect(), which tries connect_once() and, after a pause, reconnect();
 * the socket then sends and receives. The caller's deadline is passed down through each step, so a
 * retry cannot extend it.
 */
#include "network/client/client.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "network/client/connect_interrupt.hpp"
#include "network/client/socket_options.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>

namespace kel::network {

using boost::system::error_code;

client::client(boost::asio::io_context& loop, const boost::asio::ip::tcp::endpoint& endpoint,
               std::chrono::seconds timeout)
    : loop_(loop), endpoint_(endpoint), timeout_(timeout), socket_(loop) {
    log::log(log::log_level::detailed, boost::format("created a client for %s with a timeout of %d ms") %
                                           endpoint_to_string(endpoint_) % std::chrono::milliseconds(timeout_).count());
}

error_code client::reconnect(deadline until) {
    auto ec = socket_.connect_to(endpoint_, std::min(deadline_after(timeout_), until));
    // The time-out can be set only on an open socket; if that fails, the connection is closed as
    // if connecting had failed.
    if (!ec && timeout_.count() != 0) ec = set_client_timeout(socket_.socket(), timeout_);
    if (ec) socket_.close();
    return ec;
}

error_code client::connect_once(deadline until) {
    if (socket_.is_open()) {
        // A connection the peer closed while the client was idle would
        // swallow the request; it is replaced before anything is sent.
        if (!socket_.peer_has_closed()) return {};
        socket_.close();
    }
    return reconnect(until);
}

error_code client::connect(deadline until) {
    auto ec = connect_once(until);
    if (!ec) return {};
    constexpr auto pause = std::chrono::seconds(1);
    // With 800 ms left the first error is returned at once; with 3 s left the second try gets
    // about 2 s.
    if (until - std::chrono::steady_clock::now() <= pause) return ec;
    log::log(log::log_level::debug, boost::format("socket %p - client could not connect to %s (%s), trying again in one second") %
                                        &socket_ % endpoint_to_string(endpoint_) % ec.message());
    // An interrupted pause gives up the second try and reports operation_aborted instead of the
    // first error.
    if (!pause_unless_interrupted(pause)) return boost::asio::error::operation_aborted;
    ec = reconnect(until);
    if (ec) {
        log::log(log::log_level::debug, boost::format("socket %p - could not connect to %s: %s") % &socket_ %
                                            endpoint_to_string(endpoint_) % ec.message());
    }
    return ec;
}

reply_result client::exchange(const chord::chord_message& request, bool& sent, deadline until) {
    // Cleared first, so that the early returns below report a request that never left.
    sent = false;
    if (std::chrono::steady_clock::now() >= until) {
        return {boost::system::errc::make_error_code(boost::system::errc::timed_out), {}, {}};
    }
    if (auto ec = connect(until)) return {ec, {}, {}};
    return socket_.send_and_receive(request, sent, std::min(deadline_after(timeout_), until));
}

}  // namespace kel::network
