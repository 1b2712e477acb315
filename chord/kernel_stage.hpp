// kel::chord::kernel_stage, the kernel stage of a node's request pipeline:
// runs what the ring-request stage admitted on the node's kernel, and
// replicates the writes among it to the successor (replication.hpp).
//
// A carrier request is executed and answered with a carrier reply that
// echoes its sender and value; a batch request is executed request by
// request, in order, on the calling thread, and answered with one batch
// reply. Any other message passes unchanged. A kernel failure travels
// inside the carrier reply; the stage itself never fails a carrier.
//
// A replicated write is answered later: the stage runs it here, sends its
// replica (a batch: one batch of the replicas of its writes that succeeded
// here, in order) to the successor and answers node_reply_none; the node's
// own answer follows through Context::post_reply once the successor has
// answered, failed, or let the replica wait pass. A write that failed here
// (a batch: whose execution failed as a whole, or whose writes all failed)
// is answered at once and not replicated. Once the node's stop signal is
// raised, a write to replicate is refused before it runs, and one whose
// replica fails is answered with the failure (replica_forwarding.hpp): a
// stopping node must not acknowledge a write that only it holds.
//
// While what a node holds is still arriving, a client's read of it, and a
// client's statement that finds no entry where the entry may still be
// arriving, are answered "ring unstable" (arrival_check.hpp). A carrier
// whose answer needs a peer's word first (a read brought from the
// successor, a put the successor is asked about) runs on one of the ring
// node's lookup threads and is answered from there (node::post_lookup), so
// that a peer that is slow to answer holds up no session; at most
// max_questions such carriers wait at once, and one more, or one in a
// batch, is answered "ring unstable".
//
// A write that is not replicated may go on in the store after the kernel
// has answered it (kel::kernel::cache::put): its answer then follows
// through Context::post_reply, from the thread told of the write, once the
// store has it, and becomes the store's error when the store refused it.
// The session's loop serves its other connections meanwhile.
//
// Kernel contract (kel::kernel::mcp<P>, or a test's kernel):
//   R execute(const chord_carrier_request& carrier, const void* context,
//             std::shared_ptr<deferred_outcome>* deferred_write);
// runs the carried request with the statement header taken from the carrier
// (sender, time, request value, flags) and the reply context (a put's copy
// may come carried as an update's: execute_carrier); with a
// non-null `deferred_write`, a write may return before it is stored, setting
// *deferred_write to the outcome the answer waits for. It returns R
// with `reply`, the node reply, `held`, the shared buffer that the reply's
// byte views point into (null for none), and `reply_flags`, the
// carrier_reply_flags of the reply's value.
//
// Context contract (the reply context of the message, network::process):
//   void keep_alive(shared_buffer buffer);
// keeps `buffer` alive until the answer has been written;
//   const std::vector<shared_buffer>& kept_alive() const;
// the buffers kept so far, among them those the request's byte views point
// into;
//   T ticket() const;  static void post_reply(const T&, chord_message answer,
//                                             std::vector<shared_buffer>);
// name the current request and answer it later from any thread.
#pragma once

#include "chord/arrival_check.hpp"
#include "chord/node_ref.hpp"
#include "chord/replica_forwarding.hpp"
#include "chord/replication.hpp"
#include "core/deferred_outcome.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "network/protocol/batch.hpp"
#include "network/protocol/messages.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kel::chord {

// Logs "could not process batch request in the kernel: %s" and returns the
// error reply.
chord_message batch_failure(const boost::system::error_code& error);

// Logs "out of memory while replicating batch request" and returns the
// error reply of generic error 12.
chord_message batch_replication_out_of_memory();

// Logs "could not marshal replicated batch request: %s" and returns the
// error reply.
chord_message batch_replication_failure(const boost::system::error_code& error);

// The answer to a write to replicate that reaches a stopping node: "ring
// unstable, try again" (chord error 1), logged at debug.
chord_message refusal_while_stopping();

// The reply context of a carrier answered from a lookup thread: the
// session's ticket and the buffers its request points into, kept until the
// answer is written there. Waiting on a peer holds up nobody there.
template <typename Context>
class later_context {
public:
    static constexpr bool may_wait_on_peers = true;
    using ticket_type = decltype(std::declval<Context&>().ticket());

    later_context(ticket_type ticket, std::vector<shared_buffer> buffers)
        : ticket_(std::move(ticket)), buffers_(std::move(buffers)) {}

    void keep_alive(shared_buffer buffer) { buffers_.push_back(std::move(buffer)); }
    const std::vector<shared_buffer>& kept_alive() const noexcept { return buffers_; }
    ticket_type ticket() const { return ticket_; }
    static void post_reply(const ticket_type& ticket, chord_message answer, std::vector<shared_buffer> buffers) {
        Context::post_reply(ticket, std::move(answer), std::move(buffers));
    }

private:
    const ticket_type ticket_;
    std::vector<shared_buffer> buffers_;
};

// Whether `Context` runs where waiting on a peer holds up nobody else; a
// session's own context does not.
template <typename Context, typename = void>
struct waits_on_peers : std::false_type {};
template <typename Context>
struct waits_on_peers<Context, std::void_t<decltype(Context::may_wait_on_peers)>>
    : std::bool_constant<Context::may_wait_on_peers> {};

template <typename Kernel>
class kernel_stage {
public:
    // REQUIRES: all three outlive the stage.
    kernel_stage(node& ring, const node_ref& admission, Kernel& kernel)
        : ring_(ring), admission_(admission), kernel_(kernel) {}

    // Carriers that wait on a peer at once: three quarters of the lookup
    // threads, so that the two left answer the lookups of clients and peers
    // while reads of an arriving range under a heavy load are brought.
    static constexpr int max_questions = 6;

    template <typename Context>
    chord_message process(Context& context, chord_message message) {
        if (auto* carrier = std::get_if<chord_carrier_request>(&message)) {
            const arrival_wait wait = arrival_wait_for(ring_, *carrier, waits_on_peers<Context>::value);
            if (wait == arrival_wait::after_question) return answer_after_question(context, std::move(*carrier));
            return run_carrier(context, *carrier, wait);
        }
        if (auto* batch = std::get_if<chord_carrier_batch_request>(&message)) {
            return process_batch(context, *batch);
        }
        return message;
    }

    template <typename Context>
    chord_carrier_reply execute_carrier(Context& context, const chord_carrier_request& carrier,
                                        std::shared_ptr<deferred_outcome>* deferred_write = nullptr) {
        // Where this node's copies of the key are not current, a put's copy
        // that finds nothing here does not show that the node that ran the
        // put found nothing either (it may have put over a removal record
        // this node never took): its version leaves a record when it
        // expires, as an update's copy does. The kernel's counters count it
        // as an update.
        auto outcome = is_put_copy(carrier) && !ring_.holds_current(carrier.target)
                           ? kernel_.execute(as_update_copy(carrier), &context, deferred_write)
                           : kernel_.execute(carrier, &context, deferred_write);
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

        const arc own = ring_.get_arc();
        const std::vector<chord_carrier_request> replicas = make_replica_batch(ring_.configuration(), own, carriers);
        if (replicas.empty()) {
            std::vector<chord_carrier_reply> replies;
            return execute_batch(context, carriers, replies);
        }
        if (ring_.stopping().raised()) return refusal_while_stopping();

        // Everything the replication needs is made before anything runs, so
        // that a failure here leaves the batch undone.
        std::shared_ptr<held_answer> held;
        try {
            held = hold_answer(context);
        } catch (const std::bad_alloc&) {
            return batch_replication_out_of_memory();
        }
        shared_buffer body = make_buffer();
        if (!body) {
            return batch_replication_failure(
                out_of_memory_error());
        }
        if (auto error = marshal_batch(replicas, *body)) return batch_replication_failure(error);

        std::vector<chord_carrier_reply> replies;
        chord_message local = execute_batch(context, carriers, replies);
        if (get_error_reply(&local) != nullptr) return local;
        // A write that changed nothing here must not change the successor's
        // copy either.
        if (any_changed_nothing(carriers, replies) &&
            !replicate_only_succeeded(own, carriers, replies, *body)) {
            return local;
        }
        const slice bytes(body->data(), body->size());
        return answer_after_replica(held, std::move(local), chord_carrier_batch_request{bytes}, {std::move(body)},
                                    replicate_batch_failure);
    }

private:
    // Runs `carrier` here, unless what it is about is still arriving
    // (arrival_check.hpp); "not found" becomes "ring unstable" where the
    // entry may still be arriving. The store is asked first: an entry that
    // arrives while the statement runs is found by it.
    template <typename Context>
    chord_carrier_reply run_here(Context& context, const chord_carrier_request& carrier, arrival_wait wait,
                                 std::shared_ptr<deferred_outcome>* deferred_write = nullptr) {
        if (wait == arrival_wait::always || wait == arrival_wait::after_question) {
            return chord_carrier_reply{carrier.sender, carrier.second_value & ~carrier_reply_flags::compressed_content,
                                       network::node_reply_error{make_error_code(chord_error::ring_unstable)}};
        }
        chord_carrier_reply reply = execute_carrier(context, carrier, deferred_write);
        if (wait == arrival_wait::if_not_found && found_nothing(reply)) {
            reply.reply = network::node_reply_error{make_error_code(chord_error::ring_unstable)};
        }
        return reply;
    }

    static bool found_nothing(const chord_carrier_reply& reply) {
        const auto* error = std::get_if<network::node_reply_error>(&reply.reply);
        return error != nullptr && error->error == make_error_code(kernel_error::not_found);
    }

    static bool any_changed_nothing(const std::vector<chord_carrier_request>& carriers,
                                    const std::vector<chord_carrier_reply>& replies) {
        for (std::size_t i = 0; i < carriers.size(); ++i) {
            if (changed_nothing(carriers[i], replies[i])) return true;
        }
        return false;
    }

    // Makes `body` the replicas of the writes of the batch that succeeded
    // here; false when there are none. Memory that runs short now, after
    // the batch ran, is logged and leaves the batch unreplicated, as it
    // does a single write.
    bool replicate_only_succeeded(const arc& own, const std::vector<chord_carrier_request>& carriers,
                                  const std::vector<chord_carrier_reply>& replies, buffer<scalable_allocator>& body) {
        try {
            std::vector<chord_carrier_request> succeeded;
            for (std::size_t i = 0; i < carriers.size(); ++i) {
                if (!changed_nothing(carriers[i], replies[i])) succeeded.push_back(carriers[i]);
            }
            const std::vector<chord_carrier_request> replicas =
                make_replica_batch(ring_.configuration(), own, succeeded);
            if (replicas.empty()) return false;
            if (const auto error = marshal_batch(replicas, body)) {
                log_replication_failure(replicate_batch_failure, error);
                return false;
            }
            return true;
        } catch (const std::bad_alloc&) {
            log_replication_failure(replicate_batch_failure, out_of_memory_error());
            return false;
        }
    }

    // Runs a carrier that is not replicated; a write the store has not
    // finished is answered once it has (node_reply_none until then).
    template <typename Context>
    chord_message run_unreplicated(Context& context, const chord_carrier_request& carrier, arrival_wait wait) {
        std::shared_ptr<deferred_outcome> store_write;
        chord_carrier_reply reply = run_here(context, carrier, wait, &store_write);
        if (!store_write) return reply;
        boost::system::error_code stored;
        if (store_write->get(stored)) return with_store_outcome(std::move(reply), stored);
        try {
            store_write->on_set([ticket = context.ticket(), reply](const boost::system::error_code& outcome) mutable {
                post_stored_answer<Context>(ticket, with_store_outcome(std::move(reply), outcome));
            });
            return network::node_reply_none{};
        } catch (const std::bad_alloc&) {
            // No room to answer later: the answer waits here for the store.
            return with_store_outcome(std::move(reply), store_write->wait());
        }
    }

    static chord_carrier_reply with_store_outcome(chord_carrier_reply reply, const boost::system::error_code& outcome) {
        if (outcome) reply.reply = network::node_reply_error{outcome};
        return reply;
    }

    // Runs on the thread told of the write, where nothing may throw: an
    // answer that cannot be posted is lost, as a replica's answer is, and
    // the client's request times out.
    template <typename Context, typename Ticket>
    static void post_stored_answer(const Ticket& ticket, chord_carrier_reply answer) noexcept {
        try {
            Context::post_reply(ticket, std::move(answer), {});
        } catch (...) {
            try {
                log::log(log::log_level::error, boost::format("could not answer a stored write"));
            } catch (...) {
                // nothing more to do
            }
        }
    }

    template <typename Context>
    chord_message run_carrier(Context& context, const chord_carrier_request& carrier, arrival_wait wait) {
        const arc own = ring_.get_arc();
        if (!can_replicate(ring_.configuration(), own, carrier)) return run_unreplicated(context, carrier, wait);
        if (ring_.stopping().raised()) return refusal_while_stopping();
        chord_carrier_reply local = run_here(context, carrier, wait);
        // A write that changed nothing here is not replicated.
        if (changed_nothing(carrier, local)) return local;
        std::shared_ptr<held_answer> held;
        chord_message replica;
        std::vector<shared_buffer> buffers;
        try {
            held = hold_answer(context);
            replica = make_replica_request(own, carrier);
            // The replica's byte views point into the request's frame, which
            // the exchange keeps alive for itself: the session lets it go as
            // soon as the answer is written, which may be before the replica is.
            buffers = context.kept_alive();
        } catch (const std::bad_alloc&) {
            log_replication_failure(replicate_request_failure,
                                    out_of_memory_error());
            return local;
        }
        return answer_after_replica(held, std::move(local), std::move(replica), std::move(buffers),
                                    replicate_request_failure);
    }

    template <typename Context>
    static std::shared_ptr<held_answer> hold_answer(Context& context) {
        return std::make_shared<held_answer>([ticket = context.ticket()](chord_message answer) {
            Context::post_reply(ticket, std::move(answer), {});
        });
    }

    // node_reply_none once the replica is on its way (the held answer
    // follows); the local answer itself when it could not be sent.
    chord_message answer_after_replica(const std::shared_ptr<held_answer>& held, chord_message local,
                                       chord_message replica, std::vector<shared_buffer> buffers,
                                       const char* failure_text) {
        held->hold(std::move(local));
        if (forward_to_successor(ring_, std::move(replica), std::move(buffers), held, failure_text)) {
            return network::node_reply_none{};
        }
        return held->take();
    }

    // The batch's reply; `replies` receives each request's.
    template <typename Context>
    chord_message execute_batch(Context& context, const std::vector<chord_carrier_request>& carriers,
                                std::vector<chord_carrier_reply>& replies) {
        replies.clear();
        replies.reserve(carriers.size());
        // A carrier of a batch waits on no peer: one that would is answered
        // "ring unstable".
        for (const auto& carrier : carriers) replies.push_back(run_here(context, carrier, arrival_wait_for(ring_, carrier, false)));

        shared_buffer body = make_buffer();
        if (!body) {
            return batch_failure(out_of_memory_error());
        }
        if (auto error = marshal_batch(replies, *body)) return batch_failure(error);
        const slice bytes(body->data(), body->size());
        context.keep_alive(std::move(body));
        return chord_carrier_batch_reply{bytes};
    }

    // Runs `carrier` on a lookup thread, which answers the session; "ring
    // unstable" at once when max_questions wait already or the lookup
    // threads do not run.
    template <typename Context>
    chord_message answer_after_question(Context& context, chord_carrier_request carrier) {
        const auto refused = [&] {
            return chord_carrier_reply{carrier.sender, carrier.second_value & ~carrier_reply_flags::compressed_content,
                                       network::node_reply_error{make_error_code(chord_error::ring_unstable)}};
        };
        if (questions_.fetch_add(1) >= max_questions) {
            --questions_;
            return refused();
        }
        const bool posted = ring_.post_lookup([this, ticket = context.ticket(), buffers = context.kept_alive(),
                                               carrier]() mutable {
            later_context<Context> later(ticket, std::move(buffers));
            chord_message answer;
            try {
                answer = run_carrier(later, carrier, arrival_wait_for(ring_, carrier, true));
            } catch (const std::bad_alloc&) {
                answer = make_error_message(out_of_memory_error());
            } catch (const std::exception&) {
                answer = make_error_message(make_error_code(chord_error::internal_error));
            }
            --questions_;
            if (std::holds_alternative<network::node_reply_none>(answer)) return;
            Context::post_reply(ticket, std::move(answer), later.kept_alive());
        });
        if (posted) return network::node_reply_none{};
        --questions_;
        return refused();
    }

    static constexpr const char* replicate_request_failure = "could not replicate request: %s";
    static constexpr const char* replicate_batch_failure = "could not replicate batch: %s";

    node& ring_;
    const node_ref& admission_;
    Kernel& kernel_;
    std::atomic<int> questions_{0};  // carriers waiting on a peer on a lookup thread
};

}  // namespace kel::chord
