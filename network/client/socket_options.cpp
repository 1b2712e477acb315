/*
 * Applies options to a client socket in two ways. The first runs a list of asio setters that share
 * one error code; a failure there is logged but not returned. The second goes straight to
 * setsockopt() for the two kernel time-outs and hands the first failure back to the caller.
 */
#include "network/client/socket_options.hpp"

#include "core/log/log.hpp"

#include <functional>

#include <sys/socket.h>
#include <sys/time.h>

namespace kel::network {

using boost::system::error_code;

void set_socket_options(boost::asio::ip::tcp::socket& socket) {
    using boost::asio::socket_base;
    error_code ec;
    // The order here is the order of application. All setters write to the one `ec`, which the
    // loop below reads after each.
    const std::function<void()> options[] = {
        [&] { socket.set_option(boost::asio::ip::tcp::no_delay(true), ec); },
        [&] { socket.set_option(socket_base::debug(false), ec); },
        [&] { socket.set_option(socket_base::reuse_address(false), ec); },
        [&] { socket.set_option(socket_base::keep_alive(false), ec); },
        [&] { socket.set_option(socket_base::linger(false, 0), ec); },
    };
    for (const auto& set : options) {
        set();
        if (!ec) continue;
        log::log(log::log_level::warning,
                 boost::format("could not set socket option on socket: set_option: %s") % ec.message());
        return;
    }
}

namespace {

// Splits the time into whole seconds and a microsecond rest: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
error_code set_time_option(boost::asio::ip::tcp::socket& socket, int option, std::uint32_t milliseconds) {
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &value, sizeof value) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

}  // namespace

error_code set_client_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::seconds timeout) {
    // The kernel takes a zero timeval as no time-out at all, so 0 is refused before it could mean
    // waiting forever.
    if (timeout.count() == 0) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    const auto milliseconds = static_cast<std::uint32_t>(std::chrono::milliseconds(timeout).count());
    if (auto ec = set_time_option(socket, SO_RCVTIMEO, milliseconds)) {
        log::log(log::log_level::error,
                 boost::format("could not set receive timeout to %u ms: %s") % milliseconds % ec.message());
        return ec;
    }
    // When this one fails, the receive time-out set above stays in force.
    if (auto ec = set_time_option(socket, SO_SNDTIMEO, milliseconds)) {
        log::log(log::log_level::error,
                 boost::format("could not set send timeout to %u ms: %s") % milliseconds % ec.message());
        return ec;
    }
    log::log(log::log_level::detailed, boost::format("set client timeout to %u seconds") % timeout.count());
    return {};
}

}  // namespace kel::network
