// Routing a request to the node that owns its identifier: from the handle's
// arc cache when it knows the owner, else by asking the known nodes; up to
// three attempts when the ring answers that the request went to the wrong
// node or the owner cannot be found or reached, but not after a time-out.
#include "network/handle/api_handle.hpp"

#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/protocol/frame.hpp"

#include <algorithm>

namespace kel {

namespace {

// Flag bit 0 only picks the node; every node refuses a carrier that holds it.
chord::chord_message make_carrier_message(const id& target, std::uint64_t flags,
                                          const network::node_message& request, std::uint64_t value = 0) {
    return chord::chord_message(std::in_place_type<chord::chord_carrier_request>, node_info{}, target,
                                flags & ~chord::carrier_flags::refuse, request, 1, 0, value);
}

// Whether the frame of `message` stays within the largest frame a node
// accepts. A node refuses a larger one only after it has arrived, by closing
// the connection, so the caller would learn nothing but a reset.
bool fits_in_frame(const chord::chord_message& message) {
    serialization::gather_list pieces;
    buffer<scalable_allocator> scratch;
    // Without memory to measure, the send will report the shortage.
    if (network::marshal_chord_message(pieces, scratch, message)) return true;
    return pieces.byte_count() <= network::default_max_frame_size;
}

bool timed_out(const boost::system::error_code& error) { return error == boost::system::errc::timed_out; }

}  // namespace

bool api_handle::request_never_left(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::connection_refused || error == errc::host_unreachable ||
           error == errc::network_unreachable || error == errc::invalid_argument ||
           error == errc::address_not_available;
}

bool api_handle::ask_nodes_for_owner(const id& target, exchange_outcome& answer, deadline until) {
    const chord::chord_message query(std::in_place_type<chord::chord_request_get_successor_of>,
                                     chord::chord_request_get_successor_of{target});
    for (const endpoint& known : nodes()) {
        node_info node;
        node.endpoint = known;
        answer = exchange(node, query, {}, until);
        if (!answer.error) return true;
    }
    return false;
}

boost::system::error_code api_handle::find_owner(network::arc_cache& cache, const id& target, std::uint64_t flags,
                                                 bool skip_cache, bool& cache_updated, node_info& owner,
                                                 deadline until) {
    if (!skip_cache) {
        const bool any_node = (flags & chord::carrier_flags::refuse) != 0;
        if (any_node ? cache.first_node(owner) : cache.find_owner(target, owner)) return {};
    }
    exchange_outcome answer;
    if (!ask_nodes_for_owner(target, answer, until)) {
        return answer.error ? answer.error : make_error_code(chord_error::node_not_found);
    }
    if (const auto* error = chord::get_error_reply(&answer.reply)) return *error;
    const auto* arc = std::get_if<chord::arc>(&answer.reply);
    if (arc == nullptr) return make_error_code(chord_error::unexpected_reply);
    if (!arc->is_valid() || !arc->is_responsible_for(target)) return make_error_code(chord_error::ring_unstable);
    owner = arc->self;
    cache.update(*arc);
    cache_updated = true;
    return {};
}

int api_handle::query_owner(const id& target, node_info& owner, deadline until) {
    arcs_copy cache = copy_arcs();
    bool cache_updated = false;
    if (const auto error =
            find_owner(cache.arcs, target, 0, true, cache_updated, owner, std::min(until, operation_deadline()))) {
        return error_to_api_status(error);
    }
    replace_arcs(std::move(cache.arcs), cache.epoch);
    return api::status_ok;
}

api_handle::exchange_outcome api_handle::route_request(const id& target, std::uint64_t flags,
                                                       const network::node_message& request,
                                                       bool safe_to_repeat, deadline until) {
    const chord::chord_message carrier = make_carrier_message(target, flags, request);
    if (!fits_in_frame(carrier)) {
        return exchange_outcome{boost::system::errc::make_error_code(boost::system::errc::invalid_argument), {}, {}};
    }
    auto [cache, epoch] = copy_arcs();
    bool cache_updated = false;
    bool skip_cache = false;
    exchange_outcome outcome;

    for (int attempt = 0; attempt < 3; ++attempt, skip_cache = true) {
        // Past the deadline nothing is sent, and the owner, which was not
        // asked, keeps its arc.
        if (std::chrono::steady_clock::now() >= until) {
            outcome = exchange_outcome{boost::system::errc::make_error_code(boost::system::errc::timed_out), {}, {}};
            break;
        }
        node_info owner;
        outcome = exchange_outcome{};
        outcome.error = find_owner(cache, target, flags, skip_cache, cache_updated, owner, until);
        // A node that let the time-out pass is asked no more: each attempt
        // would wait the whole time-out again.
        if (outcome.error) {
            if (timed_out(outcome.error)) break;
            continue;
        }

        outcome = exchange(owner, carrier, {}, until);
        if (outcome.error) {
            cache.erase_node(owner.id);
            cache_updated = true;
            // A request that may have been carried out is not sent again,
            // unless repeating it changes nothing.
            if (timed_out(outcome.error)) break;
            if (safe_to_repeat || request_never_left(outcome.error)) continue;
            break;
        }

        // An answer ends the routing; send_to_owner judges what kind it is.
        const chord::chord_message& reply = outcome.reply;
        if (std::holds_alternative<chord::chord_carrier_reply>(reply) ||
            std::holds_alternative<network::node_reply_ok>(reply)) {
            break;
        }
        bool retry = false;
        if (const auto* error = chord::get_error_reply(&reply)) {
            outcome.error = *error;
            retry = outcome.error == chord_error::wrong_peer;
            cache.erase_node(owner.id);
            cache_updated = true;
        } else if (const auto* arc = std::get_if<chord::arc>(&reply)) {
            // The owner's arc: the request went to the wrong node.
            cache.update(*arc);
            cache_updated = true;
            outcome.error = make_error_code(chord_error::wrong_peer);
            retry = true;
        } else {
            outcome.error = make_error_code(chord_error::unexpected_reply);
            cache.erase_node(owner.id);
            cache_updated = true;
        }
        if (!retry) break;
    }

    if (cache_updated) replace_arcs(std::move(cache), epoch);
    return outcome;
}

int api_handle::interpret_carrier_reply(const exchange_outcome& outcome, const reply_interpreter& interpret) {
    if (outcome.error) return error_to_api_status(outcome.error);
    if (const auto* error = chord::get_error_reply(&outcome.reply)) return error_to_api_status(*error);
    const auto* carrier = std::get_if<chord::chord_carrier_reply>(&outcome.reply);
    if (carrier == nullptr) return api::status_unexpected_reply;
    return interpret(outcome.frame, carrier->reply, carrier->value);
}

int api_handle::send_to_owner(const id& target, const network::node_message& request, std::uint64_t flags,
                              bool safe_to_repeat, const reply_interpreter& interpret, deadline until) {
    if (!is_connected()) return api::status_not_connected;
    const deadline ends = std::min(until, operation_deadline());
    return interpret_carrier_reply(route_request(target, flags, request, safe_to_repeat, ends), interpret);
}

int api_handle::send_to_node(const node_info& node, const id& target, const network::node_message& request,
                             std::uint64_t flags, const reply_interpreter& interpret, deadline until) {
    // Past the deadline nothing is sent, and the node, which was not asked,
    // keeps its arc.
    if (std::chrono::steady_clock::now() >= until) {
        return error_to_api_status(boost::system::errc::make_error_code(boost::system::errc::timed_out));
    }
    const exchange_outcome outcome = exchange(node, make_carrier_message(target, flags, request), {}, until);
    // As in routing: the next requests do not wait for a node that did not
    // answer, until the ring names it again.
    if (outcome.error) forget_node(node.id);
    return interpret_carrier_reply(outcome, interpret);
}

int api_handle::send_numbered(const node_info& node, const id& target, const network::node_message& request,
                              std::uint64_t flags, std::uint64_t number, const reply_interpreter& interpret) {
    const auto outcome = exchange(node, make_carrier_message(target, flags, request, request_value(number)));
    if (outcome.error) return error_to_api_status(outcome.error);
    // A node answers an error of its own (an unstable ring while it heals:
    // 18, try again) in place of the carrier reply.
    if (const auto* error = chord::get_error_reply(&outcome.reply)) return error_to_api_status(*error);
    const auto* carrier = std::get_if<chord::chord_carrier_reply>(&outcome.reply);
    if (carrier == nullptr) return api::status_unexpected_reply;
    if (request_number(carrier->value) != number) return api::status_protocol_error;
    return interpret(outcome.frame, carrier->reply, carrier->value);
}

int api_handle::status_only_reply(const shared_buffer&, const network::node_message& reply, std::uint64_t) {
    if (std::holds_alternative<network::node_reply_ok>(reply)) return api::status_ok;
    if (const auto* error = std::get_if<network::node_reply_error>(&reply)) return error_to_api_status(error->error);
    return api::status_unexpected_reply;
}

}  // namespace kel
