/*
 * Sends requests to nodes over pooled clients. sync_request works on the calling thread from start
 * to end, while send_async connects there and leaves the exchange to the multiplexer's event loop,
 * handing over a callback that returns the client to its cache. Because in_flight_ belongs to the
 * loop's thread, on_stop and hurry reach it by posting. A client whose synchronous request failed
 * is dropped, not put back.
 */
#include "network/client/clients_broker.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "network/client/connect_patience.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

namespace kel::network {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

// text must hold four conversions in this order: client, time-out in seconds, endpoint, error
// message. boost::format throws when the count differs.
void log_client_failure(const char* text, const client& c, const error_code& ec) {
    log::log(log::log_level::error,
             boost::format(text) % &c % c.timeout().count() % endpoint_to_string(c.endpoint()) % ec.message());
}

}  // namespace

// The caches take the multiplexer's io_context, so multiplexer_ has to stay declared before them:
// it is then built first and destroyed after them.
clients_broker::clients_broker(std::chrono::seconds timeout)
    : service<clients_broker>("clients broker"),
      multiplexer_("client broker"),
      sync_clients_(multiplexer_.io_context(), timeout),
      async_clients_(multiplexer_.io_context(), timeout) {}

// Stops while the members still exist; by the time the base destructor runs they are gone.
clients_broker::~clients_broker() { stop(); }

void clients_broker::on_stop() {
    // Requests under way hear operation_aborted, before the loop ends or in
    // the multiplexer's run of what is left.
    if (multiplexer_.is_running()) boost::asio::post(multiplexer_.io_context(), [this] { in_flight_.abort_all(); });
    multiplexer_.stop();
    clear_caches();
}

void clients_broker::clear_caches() {
    sync_clients_.clear();
    async_clients_.clear();
}

void clients_broker::forget(const tcp::endpoint& peer) {
    sync_clients_.forget(peer);
    async_clients_.forget(peer);
}

void clients_broker::hurry(const tcp::endpoint& peer, std::chrono::milliseconds limit) {
    if (!multiplexer_.is_running()) return;
    // peer is captured by value because the task can run after the caller's endpoint is gone.
    boost::asio::post(multiplexer_.io_context(), [this, peer, limit] { in_flight_.hurry(peer, limit); });
}

void clients_broker::set_timeout(std::chrono::seconds timeout) {
    sync_clients_.set_timeout(timeout);
    async_clients_.set_timeout(timeout);
}

reply_result clients_broker::sync_request(const tcp::endpoint& peer, const chord::chord_message& request,
                                          const on_success& succeeded, deadline until) {
    error_code ec;
    client_ptr c = sync_clients_.acquire(peer, ec);
    if (ec) return {ec, {}, {}};
    auto succeed = [&](reply_result& result) {
        // The client is shown before it goes back: afterwards c is empty and another thread may
        // have taken the client.
        if (succeeded) succeeded(*c);
        sync_clients_.put_back(std::move(c));
        return std::move(result);
    };

    bool sent = false;
    reply_result result = c->exchange(request, sent, until);
    if (!result.error) return succeed(result);
    // Once sent, the peer may have executed the request: never twice.
    if (sent) {
        log_client_failure("client %p (timeout: %u s) - could not receive response to synchronous request sent to %s: %s",
                           *c, result.error);
        return result;
    }
    if (result.error == boost::system::errc::timed_out) {
        log_client_failure("client %p (timeout: %u s) - could not send request to %s: %s", *c, result.error);
        return result;
    }
    // Both attempts share until: if the first used 2 of 5 seconds, the reconnect and the second
    // exchange have 3 between them.
    if (auto connect_error = c->reconnect(until)) {
        log_client_failure("client %p (timeout: %u s) - could not connect to remote %s: %s", *c, connect_error);
        return {connect_error, {}, {}};
    }
    result = c->exchange(request, sent, until);
    if (!result.error) return succeed(result);
    // sent now speaks of the second attempt and picks the text; no third attempt follows either
    // way.
    log_client_failure(sent ? "client %p (timeout: %u s) - could not send receive response to synchronous request "
                              "sent to %s (2 attempts): %s"
                            : "client %p (timeout: %u s) - could not send synchronous request (2 attempts) to %s: %s",
                       *c, result.error);
    return result;
}

error_code clients_broker::send_async(const tcp::endpoint& peer, forwarded_request request) {
    // A request's time limit bounds its connect as well as its exchange.
    const deadline until =
        request.time_limit.count() == 0 ? deadline::max() : std::chrono::steady_clock::now() + request.time_limit;
    error_code ec;
    client_ptr c = async_clients_.acquire(peer, ec);
    if (ec) return ec;
    // The caller is typically a session's thread, which serves a whole
    // partition: a refused connect is returned at once, not tried again
    // after a pause, unless the thread serves nobody else.
    ec = connects_patiently() ? c->connect(until) : c->connect_once(until);
    if (!ec && until != deadline::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A limit of 300 ms with 120 ms spent connecting leaves 180 for the exchange. Less than a
        // whole millisecond is cut to 0 and must end here, since a time_limit of 0 means no limit.
        if (left.count() <= 0) ec = boost::system::errc::make_error_code(boost::system::errc::timed_out);
        request.time_limit = left;
    }
    if (!ec) {
        auto give_back = [this](client_ptr done) { async_clients_.put_back(std::move(done)); };
        // c is not moved, as the log line below still needs it.
        ec = start_async_request(c, std::move(request), give_back, in_flight_);
    }
    if (ec) {
        log::log(log::log_level::error, boost::format("client %p - could not send asynchronous request to %s: %s") %
                                            c.get() % endpoint_to_string(peer) % ec.message());
    }
    return ec;
}

}  // namespace kel::network
