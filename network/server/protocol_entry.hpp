// The node's side of the wire between a session and its request processor.
#pragma once

#include "network/protocol/wire/windows.hpp"
#include "network/server/session_reply.hpp"

namespace kel::network {

// Decodes one received frame into the request of `session`. Never fails: a
// frame that does not decode becomes the error reply of its decoding error
// ("could not unmarshal: %s"), memory exhaustion the error reply of generic
// not_enough_memory (panic "memory allocation failed at the network entry
// point: %s"), any other exception that of network error 9 ("an error
// occurred at the network entry point: %s"). Byte views of the request
// point into `frame`.
session_reply unmarshal_request(process* session, serialization::input_window frame);

}  // namespace kel::network
