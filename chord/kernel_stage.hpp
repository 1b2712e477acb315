// kel::chord::kernel_stage, the kernel stage of a node's request pipeline:
// runs what the ring-request stage admitted on the node's kernel.
//
// A carrier request is executed and answered with a carrier reply that
// echoes its sender and value; a batch request is executed request by
// request, in order, on the calling thread, and answered with one batch
// reply. Any other message passes unchanged. A kernel failure travels
// inside the carrier reply; the stage itself never fails a carrier.
//
// Kernel contract (kel::kernel::mcp<P>, or a test's kernel):
//   R execute(const chord_carrier_request& carrier, const void* context);
// runs the carried request with the statement header taken from the carrier
// (sender, time, request value, flags) and the reply context, and returns R
// with `reply`, the node reply, `held`, the shared buffer that the reply's
// byte views point into (null for none), and `reply_flags`, the
// carrier_reply_flags of the reply's value.
//
// Context contract (the reply context of the message):
//   void keep_alive(shared_buffer buffer);
// keeps `buffer` alive until the answer has been written.
#pragma once

#include "network/batch.hpp"
#include "chord/node_ref.hpp"
#include "core/errors.hpp"
#include "network/messages.hpp"

#include <utility>
#include <vector>

namespace kel::chord {

// Logs "could not process batch request in the kernel: %s" and returns the
// error reply.
chord_message batch_failure(const boost::system::error_code& error);

template <typename Kernel>
class kernel_stage {
public:
    // REQUIRES: both outlive the stage.
    kernel_stage(const node_ref& admission, Kernel& kernel) : admission_(admission), kernel_(kernel) {}

    template <typename Context>
    chord_message process(Context& context, chord_message message) {
        if (auto* carrier = std::get_if<chord_carrier_request>(&message)) {
            return execute_carrier(context, *carrier);
        }
        if (auto* batch = std::get_if<chord_carrier_batch_request>(&message)) {
            return process_batch(context, *batch);
        }
        return message;
    }

    template <typename Context>
    chord_carrier_reply execute_carrier(Context& context, const chord_carrier_request& carrier) {
        auto outcome = kernel_.execute(carrier, &context);
        if (outcome.held) context.keep_alive(std::move(outcome.held));
        // Bit 0 of the value is the compression mark of the reply's content,
        // whatever the request's value had there.
        const std::uint64_t value =
            (carrier.second_value & ~carrier_reply_flags::compressed_content) | outcome.reply_flags;
        return chord_carrier_reply{carrier.sender, value, std::move(outcome.reply)};
    }

    template <typename Context>
    chord_message process_batch(Context& context, const chord_carrier_batch_request& request) {
        std::vector<chord_carrier_request> carriers;
        if (auto error = unmarshal_batch(request.batch, carriers)) return batch_failure(error);
        if (carriers.empty()) {
            return batch_failure(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
        }
        if (!admission_.admit_batch(carriers)) return make_error_message(make_error_code(chord_error::wrong_peer));

        std::vector<chord_carrier_reply> replies;
        replies.reserve(carriers.size());
        for (const auto& carrier : carriers) replies.push_back(execute_carrier(context, carrier));

        shared_buffer body = make_buffer();
        if (!body) {
            return batch_failure(boost::system::errc::make_error_code(boost::system::errc::not_enough_memory));
        }
        if (auto error = marshal_batch(replies, *body)) return batch_failure(error);
        const slice bytes(body->data(), body->size());
        context.keep_alive(std::move(body));
        return chord_carrier_batch_reply{bytes};
    }

private:
    const node_ref& admission_;
    Kernel& kernel_;
};

}  // namespace kel::chord
