// The kernel gate: where a carried node request becomes a kernel statement,
// and where the kernel's final message becomes the node reply.
//
//   gate_in         carrier request -> message holding one statement (or a
//                   statement_failed for a request that cannot become one)
//   (the statement runner, statement_runner.hpp)
//   results_processor  anything still a statement -> statement_failed, kernel 4
//   gate_out        message -> node reply
//
// Every conversion handles every alternative and throws nothing but
// std::bad_alloc from the standard library; each refusal logs one error line.
#pragma once

#include "kernel/statements.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

namespace kel::kernel {

// Builds the statement the carrier's request asks for, with a header taken
// from the carrier (sender, time, second value, flags), `context` (the
// reply context that received it, kept opaque) and `deferred_write`
// (statement_header). Identifier-carrying statements take the carrier's
// target. Request bytes are copied once into new shared buffers; no memory
// for them, or a move whose entry bytes cannot be read, gives a
// statement_failed. A reply type or node_request_failed is refused with
// kernel error 4 ("unexpected request of type %s at the chord/kernel gate").
message_variant gate_in(const chord::chord_carrier_request& carrier, const void* context,
                        std::shared_ptr<deferred_outcome>* deferred_write = nullptr);

// A statement that no step answered becomes a statement_failed holding it,
// with kernel error 4 and the line "unprocessed message of type %s in the
// kernel results processor"; results pass unchanged.
message_variant results_processor(message_variant message);

// The runner's last resort: a statement_failed holding a default nop.
statement_failed fail_message(const boost::system::error_code& error);

// The node reply, and the buffer its content points into; the caller keeps
// `held` alive (in the session's exchange buffers) until the reply is sent,
// and ORs `reply_flags` (chord::carrier_reply_flags) into the carrier reply's
// value. A content result answers node_reply_ok when the header's flags have
// 0x4, kernel error 6 ("empty result buffers") without a buffer. A statement
// answers kernel error 6 ("unknown message of type %s at the kernel gate (out)").
struct gate_reply {
    network::node_message reply;
    shared_buffer held;
    std::uint64_t reply_flags = 0;
};
gate_reply gate_out(const message_variant& message);

// Header flag bits the kernel reads.
namespace header_flags {
constexpr std::uint64_t no_content_reply = 0x04;  // answer a content result with ok
constexpr std::uint64_t not_resident = 0x10;      // store without keeping the content in memory
// The content (new content) and the comparand came Snappy-compressed.
constexpr std::uint64_t compressed_content = chord::carrier_flags::compressed_content;
constexpr std::uint64_t compressed_comparand = chord::carrier_flags::compressed_comparand;
}  // namespace header_flags

}  // namespace kel::kernel
