#include "chord/replica_forwarding.hpp"

#include "chord/replication.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <new>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

// The answer to a write whose copy failed once the node's stop began. A
// copy that the stop itself cut short tells the requester nothing of its
// own system: it may try again, through the ring that the node leaves.
error_code failure_while_stopping(const error_code& failure) {
    if (failure == boost::asio::error::operation_aborted) return make_error_code(chord_error::ring_unstable);
    return failure;
}

}  // namespace

void held_answer::deliver() {
    if (claim()) deliver_(std::move(local_));
}

void held_answer::deliver_failure(const error_code& failure) {
    if (claim()) deliver_(make_error_message(failure));
}

chord_message held_answer::take() {
    if (claim()) return std::move(local_);
    return network::node_reply_none{};
}

bool forward_to_successor(node& ring, chord_message replica, std::vector<shared_buffer> buffers,
                          const std::shared_ptr<held_answer>& held, const char* failure_text) noexcept {
    error_code error;
    try {
        network::forwarded_request forwarded;
        forwarded.request = std::move(replica);
        forwarded.buffers = std::move(buffers);
        forwarded.time_limit = replica_wait(ring.configuration());
        // The signal is a handle on shared state: it outlives the node.
        forwarded.callback = [held, stopping = ring.stopping()](network::reply_result& outcome) {
            const error_code failure = replica_failure(outcome);
            if (!failure) return held->deliver();
            log::log(log_level::warning,
                     boost::format("replication was unsuccessful for batch request: %s") % failure.message());
            if (stopping.raised()) return held->deliver_failure(failure_while_stopping(failure));
            held->deliver();
        };
        error = ring.send_async(ring.successor_info(), std::move(forwarded));
        if (!error) return true;
    } catch (const std::bad_alloc&) {
        error = out_of_memory_error();
    }
    log_replication_failure(failure_text, error);
    if (ring.stopping().raised()) held->hold(make_error_message(failure_while_stopping(error)));
    return false;
}

void log_replication_failure(const char* failure_text, const error_code& error) noexcept {
    // Logging must not turn the fallback answer into another failure.
    try {
        log::log(log_level::error, boost::format(failure_text) % error.message());
    } catch (...) {}
}

}  // namespace kel::chord
