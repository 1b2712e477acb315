// Encoding and decoding of whole messages.
//
// A message is its one-byte type tag followed by its fields. Writers append
// to a gather list over a scratch window that the caller sized with
// message_marshal_size; byte views become pieces that point at the message's
// own bytes. Readers refuse an unknown tag with serialization error 3 and a
// short input with serialization error 2, without reading past the window.
#pragma once

#include "network/protocol/messages.hpp"
#include "network/protocol/wire/windows.hpp"

#include <boost/system/error_code.hpp>

namespace kel::network {

void marshal_node_message(serialization::gather_list& out, serialization::scratch_window& scratch,
                          const node_message& message);
boost::system::error_code unmarshal_node_message(serialization::input_window& in, node_message& message);

}  // namespace kel::network

namespace kel::chord {

void marshal_message(serialization::gather_list& out, serialization::scratch_window& scratch,
                     const chord_message& message);
boost::system::error_code unmarshal_message(serialization::input_window& in, chord_message& message);

// Most pieces and scratch bytes marshal_message can take for this message,
// tag included. Constant per alternative but for the configuration, whose
// paths are copied into scratch.
serialization::marshal_size message_marshal_size(const chord_message& message);

}  // namespace kel::chord
