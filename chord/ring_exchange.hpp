// The ring request exchange: one question to one peer node, one answer of a
// known type. Ring maintenance, joining, the start-up fetch of the ring's
// configuration and the range requests all ask peers through it.
//
//   arc answer;
//   if (auto error = request_reply(owner, peer, chord_request_ping{}, answer)) ...
//
// A request addressed to the owner itself (the peer's identifier is the
// owner's, and not zero: a peer known only by its endpoint, like a
// bootstrapping peer, is never taken for the owner) is answered by the owner
// without the network. A peer's error reply becomes the result's error code;
// a reply of another type than asked is chord error 4. In both cases the
// owner forgets its pooled connections to the peer. Everything runs on the
// calling thread and blocks until the answer, a failure, or the owner's stop.
#pragma once

#include "chord/stop_signal.hpp"
#include "core/interval.hpp"
#include "core/sys/demangle.hpp"
#include "core/log/log.hpp"
#include "core/sys/system_info.hpp"
#include "network/client/clients_broker.hpp"
#include "network/client/forwarded_request.hpp"
#include "network/protocol/messages.hpp"
#include "network/client/reply_result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <typeinfo>
#include <variant>

namespace kel::chord {

// How requests reach other nodes.
class peer_transport {
public:
    // One request and its reply, bounded by `time_limit` (zero: the
    // client's time-out). Ends at once with operation_aborted when `stop` is
    // or gets raised (the request is abandoned, its reply dropped).
    virtual network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer,
                                           const chord_message& request, const stop_signal& stop,
                                           std::chrono::milliseconds time_limit) = 0;
    // Drops the pooled connections to `peer`.
    virtual void forget(const boost::asio::ip::tcp::endpoint& peer) = 0;
    // Ends the requests under way to `peer` within `limit`: another request
    // found it silent. Nothing for a transport whose requests never wait on
    // a peer (tests' nodes in one process).
    virtual void hurry(const boost::asio::ip::tcp::endpoint& /*peer*/, std::chrono::milliseconds /*limit*/) {}
    // Starts `request` to `peer` and returns without waiting: the request's
    // callback hears the outcome exactly once, later, unless an error is
    // returned here, in which case it is never called.
    virtual boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint& peer,
                                                 network::forwarded_request request) = 0;

protected:
    ~peer_transport() = default;
};

// The time a one-step ring question (ping, closest preceding finger, a
// neighbour, the configuration) may take: far below a client's request
// time-out, so that a lookup or pass meeting a peer that does not answer (a
// frozen process) moves on within seconds. A notice, which the peer checks
// by asking back with one such question, may take twice as long. The other
// requests (a successor query, which walks the ring; the range requests)
// keep the client's time-out.
constexpr std::chrono::milliseconds ring_question_time_limit{5000};

// The range that lists `key` alone, ]key - 1; key]: a question about one
// entry, where any wider listing may run long.
inline interval listing_of(const id& key) { return interval{key - id::power_of_two(0), key}; }

// ring_question_time_limit for a one-step ring question or a carried
// question about one entry (its metadata, the entry, a listing of it
// alone), twice that for a notice, zero (the client's time-out) for any
// other request.
std::chrono::milliseconds request_time_limit(const chord_message& request) noexcept;

// The transport of a node: the asynchronous clients of a clients broker,
// waited for on the calling thread so that a stop can end the wait.
// REQUIRES: the broker outlives the transport. While the broker is not
// running every exchange fails with shut_down.
class broker_transport final : public peer_transport {
public:
    explicit broker_transport(network::clients_broker& broker) : broker_(broker) {}

    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer, const chord_message& request,
                                   const stop_signal& stop, std::chrono::milliseconds time_limit) override;
    void forget(const boost::asio::ip::tcp::endpoint& peer) override { broker_.forget(peer); }
    void hurry(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) override {
        broker_.hurry(peer, limit);
    }
    boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint& peer,
                                         network::forwarded_request request) override;

private:
    network::clients_broker& broker_;
};

// What an exchange needs of the node that asks.
class exchange_owner {
public:
    virtual node_info own_info() const = 0;
    // The network exchange with the node at `peer`, unchanged.
    virtual network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer,
                                           const chord_message& request) = 0;
    virtual void forget(const boost::asio::ip::tcp::endpoint& peer) = 0;
    // The answer to a request addressed to the owner itself.
    virtual chord_message answer_locally(chord_message request) = 0;

protected:
    ~exchange_owner() = default;
};

// Whether `peer` is the owner itself: equal identifiers, the peer's not zero.
bool is_own_node(const node_info& own, const node_info& peer) noexcept;

// The exchange without a type check: answered locally (success, whatever
// the answer) or by send_and_check_reply().
network::reply_result exchange_with_node(exchange_owner& owner, const node_info& peer, chord_message request);

// The network exchange; an error reply becomes the result's error code and
// the peer is forgotten.
network::reply_result send_and_check_reply(exchange_owner& owner, const node_info& peer, chord_message request);

// Logs "invalid reply from %s expected %s got %s", forgets the peer and
// returns chord error 4.
boost::system::error_code refuse_reply(exchange_owner& owner, const node_info& peer, const char* expected,
                                       const chord_message& received);

// Sends `request` to `peer` and expects an answer of type R, copied into
// `reply` on success; `reply` is untouched on any failure.
template <typename R>
boost::system::error_code request_reply(exchange_owner& owner, const node_info& peer, chord_message request,
                                        R& reply) {
    network::reply_result result = exchange_with_node(owner, peer, std::move(request));
    if (result.error) return result.error;
    if (const R* answer = std::get_if<R>(&result.reply)) {
        reply = *answer;
        return {};
    }
    return refuse_reply(owner, peer, sys::readable_type_name(typeid(R).name()).c_str(), result.reply);
}

}  // namespace kel::chord
