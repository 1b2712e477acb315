// One asynchronous request on a client: write the frame, read the reply
// frame and decode it, on the client's event loop, bounded with a timer by
// the client's time-out or the request's shorter time limit. Private to the
// clients broker.
#pragma once

#include "network/client/client.hpp"
#include "network/client/forwarded_request.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

namespace kel::network {

class async_exchange;

// The asynchronous requests under way on one event loop, so that a stop can
// end them; touched only by that loop's thread.
class async_requests {
public:
    // Ends every request under way with operation_aborted.
    void abort_all();
    // Every request under way to `peer` ends within `limit` from now, or
    // sooner by its own bound.
    void hurry(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit);

private:
    friend class async_exchange;
    std::unordered_set<std::shared_ptr<async_exchange>> under_way_;
};

// Marshals `request` on the calling thread (its failure is returned and
// nothing starts), then runs the exchange on the client's loop. The
// request's callback hears the outcome exactly once, there; on success
// `give_back` receives the client first, on failure the client's connection
// is closed. REQUIRES: the client is connected and used by nothing else;
// `registry` belongs to the client's loop and outlives the request.
boost::system::error_code start_async_request(client_ptr client, forwarded_request request,
                                              std::function<void(client_ptr)> give_back,
                                              async_requests& registry);

}  // namespace kel::network
