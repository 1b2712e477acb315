// The clients broker: the service ("clients broker") through which a process
// sends requests to nodes. It owns an event loop ("client broker"), on which
// the completions of asynchronous requests run, and two client caches, one
// for synchronous and one for asynchronous requests, whose clients take the
// broker's request time-out.
//
// Stop stops the event loop first (running what is still queued), then
// empties both caches, so no completion of a cached client runs after the
// client is gone.
#pragma once

#include "core/multiplexer.hpp"
#include "core/service.hpp"
#include "network/client/async_request.hpp"
#include "network/client/client_cache.hpp"
#include "network/client/forwarded_request.hpp"
#include "network/client/reply_result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

namespace kel::network {

class clients_broker : public service<clients_broker> {
public:
    explicit clients_broker(std::chrono::seconds timeout);
    ~clients_broker();

    using on_success = std::function<void(client&)>;

    // Blocks the calling thread: takes a client of `peer` from the
    // synchronous cache, sends `request` and waits for its reply within the
    // time-out. A failure before the request was sent (a stale connection
    // included) is retried once on a fresh connection, unless it was a
    // time-out; a failure after it was sent never is, as the peer may have
    // executed it. All of it ends by `until` too. After a success
    // `succeeded`, when given, sees the client before it goes back to the
    // cache. Any thread; needs no running loop.
    reply_result sync_request(const boost::asio::ip::tcp::endpoint& peer, const chord::chord_message& request,
                              const on_success& succeeded = {}, deadline until = deadline::max());

    // Starts `request` on a client of `peer` from the asynchronous cache,
    // connecting it on the calling thread when needed (one try, or two a
    // second apart on a thread marked patient_connects; within the
    // request's time limit, which then bounds connect and exchange
    // together), and returns.
    // On success the outcome reaches request.callback later; on an error
    // returned here the callback is never called. REQUIRES: running.
    boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint& peer, forwarded_request request);

    client_cache& sync_clients() noexcept { return sync_clients_; }
    client_cache& async_clients() noexcept { return async_clients_; }
    boost::asio::io_context& io_context() noexcept { return multiplexer_.io_context(); }

    // Releases the idle clients of `peer` in the synchronous cache, then in
    // the asynchronous one (never both locks at once): a peer that answered
    // wrongly gets fresh connections next time.
    void forget(const boost::asio::ip::tcp::endpoint& peer);
    // Every asynchronous request under way to `peer` ends within `limit`
    // from now (or sooner by its own bound), shortly after the call: a
    // peer that stopped answering one request is not waited on by the
    // others for the whole time-out. Any thread; nothing while not running.
    void hurry(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit);

    // Time-out of the clients both caches make from now on.
    void set_timeout(std::chrono::seconds timeout);

private:
    friend class service<clients_broker>;
    boost::system::error_code on_start() { return multiplexer_.run(); }
    void on_stop();
    // Releases the idle clients of both caches, one cache lock at a time.
    void clear_caches();

    multiplexer multiplexer_;
    client_cache sync_clients_;
    client_cache async_clients_;
    async_requests in_flight_;  // the multiplexer's thread
};

}  // namespace kel::network
