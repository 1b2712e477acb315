#include "network/server/acceptor.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>

namespace kel::network {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

// The step that failed and the system's text, as "bind: Address in use".
error_code failed(const char* step, const error_code& ec) {
    log::log(log::log_level::error, boost::format("could not create acceptor: %s: %s") % step % ec.message());
    return ec;
}

}  // namespace

error_code create_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    using boost::asio::socket_base;
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return failed("open", ec);
    // Linux has no exclusive-address option: its address reuse never lets a
    // second socket listen on an endpoint that one listens on, and still
    // lets a restarted node bind while old connections linger in TIME_WAIT.
    const std::function<void()> options[] = {
        [&] { acceptor.set_option(socket_base::debug(false), ec); },
        [&] { acceptor.set_option(socket_base::reuse_address(true), ec); },
        [&] { acceptor.set_option(tcp::no_delay(true), ec); },
        [&] { acceptor.set_option(socket_base::enable_connection_aborted(false), ec); },
        [&] { acceptor.set_option(socket_base::keep_alive(false), ec); },
        [&] { acceptor.set_option(socket_base::linger(false, 0), ec); },
        [&] {
            if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
        },
    };
    for (const auto& set : options) {
        set();
        if (ec) return failed("set_option", ec);
    }
    acceptor.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return {};
}

asynchronous_acceptor::asynchronous_acceptor(const tcp::endpoint& listen_on)
    : service<asynchronous_acceptor>("asynchronous acceptor"),
      multiplexer_("acceptor multiplexer"),
      retry_timer_(multiplexer_.io_context()),
      listen_on_(listen_on),
      acceptor_(multiplexer_.io_context()) {
    retry_timer_.expires_at(std::chrono::steady_clock::time_point::min());
}

asynchronous_acceptor::~asynchronous_acceptor() { stop(); }

tcp::endpoint asynchronous_acceptor::local_endpoint() const {
    error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

bool asynchronous_acceptor::retry_pending() const {
    return retry_timer_.expiry() >= std::chrono::steady_clock::now();
}

void asynchronous_acceptor::retry_later(std::chrono::microseconds delay, retry_handler handler) {
    retry_timer_.expires_after(delay);
    wait_retry(std::move(handler));
}

void asynchronous_acceptor::wait_retry(retry_handler handler) { retry_timer_.async_wait(std::move(handler)); }

error_code asynchronous_acceptor::on_start() {
    log::log(log::log_level::info, boost::format("listening on %s") % endpoint_to_string(listen_on_));
    if (auto ec = create_acceptor(acceptor_, listen_on_)) {
        log::log(log::log_level::error, boost::format("cannot create acceptor: %s") % ec.message());
        return ec;
    }
    return multiplexer_.run();
}

void asynchronous_acceptor::on_stop() {
    // The listening socket and the timer belong to the acceptor's thread
    // while it runs: they are closed there, which cancels the pending accept
    // or retry wait; their completions then run before the loop stops.
    auto close = [this] {
        error_code ec;
        acceptor_.close(ec);
        if (ec) {
            log::log(log::log_level::warning, boost::format("could not close acceptor: %s") % ec.message());
        }
        retry_timer_.cancel();
    };
    if (multiplexer_.is_running()) {
        std::packaged_task<void()> task(close);
        auto done = task.get_future();
        boost::asio::post(multiplexer_.io_context(), std::ref(task));
        done.wait();
    } else {
        close();
    }
    multiplexer_.stop();
}

}  // namespace kel::network
