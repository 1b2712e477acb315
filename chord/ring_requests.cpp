// The ring node's questions to one peer, and its side of the ring request
// exchange.
#include "chord/node.hpp"
#include "chord/node_ref.hpp"
#include "core/errors.hpp"

#include <boost/asio/error.hpp>

namespace kel::chord {

using boost::system::error_code;

network::reply_result node::exchange(const boost::asio::ip::tcp::endpoint& peer, const chord_message& request) {
    if (transport_ == nullptr) return {make_error_code(chord_error::internal_error), {}, {}};
    return transport_->exchange(peer, request, stopping_);
}

error_code node::send_async(const node_info& peer, network::forwarded_request request) {
    if (transport_ == nullptr) return make_error_code(chord_error::internal_error);
    if (stopping_.raised()) return boost::asio::error::operation_aborted;
    return transport_->send_async(peer.endpoint, std::move(request));
}

void node::forget(const boost::asio::ip::tcp::endpoint& peer) {
    if (transport_ != nullptr) transport_->forget(peer);
}

chord_message node::answer_locally(chord_message request) { return node_ref(*this).process(std::move(request)); }

error_code node::ping(const node_info& peer, arc& out) { return request_reply(*this, peer, chord_request_ping{}, out); }

error_code node::remote_closest_preceding_finger(const node_info& peer, const id& target, arc& out) {
    return request_reply(*this, peer, chord_request_closest_preceding_finger{target}, out);
}

error_code node::get_successor_of(const node_info& peer, const id& target, arc& out) {
    return request_reply(*this, peer, chord_request_get_successor_of{target}, out);
}

error_code node::get_predecessor(const node_info& peer, node_info& out) {
    return request_reply(*this, peer, chord_request_get_predecessor{}, out);
}

error_code node::notify(const node_info& peer) {
    network::node_reply_ok ok;
    return request_reply(*this, peer, chord_request_predecessor_changed{get_self()}, ok);
}

error_code node::fetch_config(const node_info& peer, config::configuration& out) {
    return request_reply(*this, peer, chord_request_config{}, out);
}

}  // namespace kel::chord
