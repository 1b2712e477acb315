// Forwarding a replica to the successor while the owner's answer waits.
//
// A node that ran a replicated write answers its requester only once its
// successor has answered the replica, failed, or let the replica wait pass
// (replication.hpp); the requester gets the node's own answer, and exactly
// once. The answer waits in a held_answer shared by the processing thread
// and the replica's completion on the clients broker's thread.
//
// A node that stops leaves the ring with what it holds: a write whose copy
// it could not make once its stop began would live on that node alone, so
// the requester gets the copy's failure in place of the node's own answer.
#pragma once

#include "chord/node.hpp"
#include "core/buffer.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace kel::chord {

class held_answer {
public:
    // Sends the answer on the request's session, from any thread.
    using delivery = std::function<void(chord_message answer)>;

    explicit held_answer(delivery deliver) : deliver_(std::move(deliver)) {}

    // REQUIRES: before forwarding starts.
    void hold(chord_message local) { local_ = std::move(local); }

    // The replica's completion: delivers the held answer unless it was given.
    void deliver();
    // The same with the error reply of `failure` in place of the held answer.
    void deliver_failure(const boost::system::error_code& failure);

    // The processing thread, when forwarding did not start: the held answer
    // to return now, or node_reply_none when the completion has given it.
    chord_message take();

private:
    bool claim() noexcept { return !given_.exchange(true); }

    std::atomic<bool> given_{false};
    chord_message local_;  // owned by whoever claimed the answer
    const delivery deliver_;
};

// Sends `replica` (a carrier or batch request whose byte views point into
// `buffers`) to the node's successor of the moment, the exchange bounded by
// replica_wait. Returns true when the exchange started: `held` is then
// delivered once the successor has answered or failed, a failure logged as
// the warning "replication was unsuccessful for batch request: %s".
// Otherwise logs `failure_text` (one %s, the error) at error and returns
// false; the answer stays in `held`. A copy that fails while the node stops
// answers with its failure instead (either way), one that the stop cancelled
// with "ring unstable, try again" (chord error 1).
bool forward_to_successor(node& ring, chord_message replica, std::vector<shared_buffer> buffers,
                          const std::shared_ptr<held_answer>& held, const char* failure_text) noexcept;

// Logs `failure_text` with the error's message at error.
void log_replication_failure(const char* failure_text, const boost::system::error_code& error) noexcept;

}  // namespace kel::chord
