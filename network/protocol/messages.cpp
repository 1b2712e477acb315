/*
 * Builds and inspects messages by alternative index, the same number that serves as the type tag
 * on the wire, so the name table here has to follow the order of the chord_message variant.
 */
#include "network/protocol/messages.hpp"

namespace kel::network {

node_message make_put_request_variant(slice alias, slice content, std::uint64_t expiry) {
    return node_request_put{alias, content, expiry};
}

}  // namespace kel::network

namespace kel::chord {

namespace {

// By alternative index.
const char* const message_type_names[] = {
    "kel::chord::chord_carrier_request<kel::network::node_message>",
    "kel::chord::chord_request_ping",
    "kel::chord::chord_request_config",
    "kel::chord::chord_request_predecessor_changed",
    "kel::chord::chord_request_get_successor",
    "kel::chord::chord_request_get_successor_of",
    "kel::chord::chord_request_get_predecessor",
    "kel::chord::chord_request_node_stop",
    "kel::chord::chord_request_closest_preceding_finger",
    "kel::chord::chord_request_migrate",
    "kel::chord::chord_request_replicate",
    "kel::chord::chord_carrier_batch_request",
    "kel::network::node_reply_content",
    "kel::network::node_reply_none",
    "kel::network::node_reply_ok",
    "error",
    "kel::chord::chord_carrier_reply<kel::network::node_message>",
    "kel::chord::arc",
    "info",
    "kel::config::configuration",
    "kel::chord::chord_carrier_batch_reply",
};
// Catches a missing or extra name but not a wrong order: swapping two alternatives without
// swapping their names still compiles and prints the wrong type.
static_assert(std::size(message_type_names) == std::variant_size_v<chord_message>);

}  // namespace

chord_message make_error_message(const boost::system::error_code& error) {
    return chord_message(std::in_place_index<error_reply_index>, error);
}

// The result points into the message, so it lasts only while the message lives and keeps holding
// this alternative.
const boost::system::error_code* get_error_reply(const chord_message* message) {
    return message ? std::get_if<error_reply_index>(message) : nullptr;
}

const config::configuration* get_configuration_reply(const chord_message* message) {
    return message ? std::get_if<configuration_reply_index>(message) : nullptr;
}

// Returns a string literal, which outlives the message. For example, index 17 gives
// kel::chord::arc.
const char* message_type_name(const chord_message& message) { return message_type_names[message.index()]; }

}  // namespace kel::chord
