// What a node plugs into its network server, and the record that carries one
// request through it to its answer.
//
// The nexus reads a frame on a session, decodes it (protocol_entry.hpp) and
// hands the session_reply to the node's request_processor on the session's
// own event-loop thread; then it sends the answer back on that session
// (process::send_reply) and reads the session's next request once the answer
// has been written. One request per session is in flight at a time.
#pragma once

#include "network/protocol/messages.hpp"

namespace kel::network {

class process;

// One request on its way to its answer.
struct session_reply {
    // The session the request came on and the answer goes back on; not owned.
    process* context = nullptr;
    // The request on the way in, the answer on the way out.
    chord::chord_message message;
};

// The node's request components, as the nexus sees them.
class request_processor {
public:
    virtual ~request_processor() = default;

    // Replaces exchange.message, the received request, by its answer. A frame
    // that could not be decoded arrives as the error reply of its decoding
    // error and should be passed through unchanged.
    //
    // Runs on the event-loop thread of the session's partition, which serves
    // every other session of that partition too: no lock may be held when it
    // returns, and long waits hold up those sessions.
    //
    // Byte views of the answer that point outside the request frame need
    // their buffers kept alive with exchange.context->keep_alive().
    //
    // Answering chord::chord_message holding network::node_reply_none sends
    // nothing now; the session then reads no further request until the
    // processor answers later, from any thread, with process::post_reply and
    // a ticket it took from the session (process::ticket) before returning.
    virtual void run_components(session_reply& exchange) = 0;
};

}  // namespace kel::network
