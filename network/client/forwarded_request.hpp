// A request sent to a peer without waiting for its reply.
#pragma once

#include "core/buffer.hpp"
#include "network/client/reply_result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kel::network {

// A request sent without waiting, with its own reply path.
struct forwarded_request {
    using completion = std::function<void(reply_result& outcome)>;

    chord::chord_message request;
    // Buffers the request's byte views point into; kept until it is written.
    std::vector<shared_buffer> buffers;
    // Called exactly once, on the broker's event-loop thread, with the
    // decoded reply or the failure (a time-out is the system's timed_out).
    completion callback;
    // Bounds the exchange (write and reply) when shorter than the client's
    // time-out; zero for the client's time-out alone.
    std::chrono::milliseconds time_limit{0};
    // Keeps the requesting component's state alive while in flight.
    std::shared_ptr<void> owner_state;
};

}  // namespace kel::network
