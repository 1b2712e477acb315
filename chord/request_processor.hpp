// kel::chord::request_processor, what a node does with every message it
// receives: the ring-request stage, then the kernel stage, in this fixed
// order (see node_ref.hpp and kernel_stage.hpp for the Kernel and Context
// contracts). The caller sends the answer back on the message's session
// (node_processor.hpp plugs it into the network server). The requests that
// wait on peers (a client's successor query walks the ring; a predecessor
// notice pings the node it names) are answered later from the ring node's
// lookup threads (node::post_lookup) while those run, so that the session's
// thread keeps answering the peers.
//
// Every message gets exactly one answer: memory exhaustion becomes an error
// reply with generic error 12, any other exception one with chord error 5,
// each logged once. Stateless between messages, so any number of threads
// may process messages at once.
#pragma once

#include "chord/kernel_stage.hpp"
#include "chord/node_ref.hpp"

#include <exception>
#include <new>

namespace kel::chord {

chord_message answer_out_of_memory(const std::bad_alloc& failure) noexcept;
chord_message answer_exception(const std::exception& failure) noexcept;

template <typename Kernel>
class request_processor {
public:
    // REQUIRES: both outlive the processor.
    request_processor(node& ring, Kernel& kernel)
        : ring_(ring), ring_stage_(ring), kernel_stage_(ring, ring_stage_, kernel) {}

    template <typename Context>
    chord_message process(Context& context, chord_message message) noexcept {
        try {
            if (waits_on_peers(message) && answer_later(context, message)) {
                return network::node_reply_none{};
            }
            return kernel_stage_.process(context, ring_stage_.process(std::move(message)));
        } catch (const std::bad_alloc& failure) {
            return answer_out_of_memory(failure);
        } catch (const std::exception& failure) {
            return answer_exception(failure);
        }
    }

private:
    static bool waits_on_peers(const chord_message& message) {
        return std::holds_alternative<chord_request_get_successor_of>(message) ||
               std::holds_alternative<chord_request_predecessor_changed>(message);
    }

    // Runs the request on a lookup thread, which answers the session. False
    // when it must run here.
    template <typename Context>
    bool answer_later(Context& context, const chord_message& query) {
        node& ring = ring_;
        return ring.post_lookup([&ring, ticket = context.ticket(), query] {
            chord_message answer;
            try {
                answer = node_ref(ring).process(query);
            } catch (const std::bad_alloc& failure) {
                answer = answer_out_of_memory(failure);
            } catch (const std::exception& failure) {
                answer = answer_exception(failure);
            }
            Context::post_reply(ticket, std::move(answer), {});
        });
    }

    node& ring_;
    node_ref ring_stage_;
    kernel_stage<Kernel> kernel_stage_;
};

}  // namespace kel::chord
