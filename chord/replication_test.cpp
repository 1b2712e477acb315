/*
 * Tests the replication rules at two levels. Plain tests call the pure functions on hand-made arcs
 * and carriers, mostly from tables of cases. The fixture tests run a request_processor on node 200
 * with a memory kernel and a transport that records what is forwarded instead of sending it. Their
 * usual path is to process a request, look at the recorded copy, call its callback with a chosen
 * outcome, and read the answer that the context was given later. Since that callback stands in for
 * the successor, the order of events is fixed by the test and needs no threads or waiting.
 */
#include "chord/replication.hpp"

#include "chord/request_processor.hpp"
#include "chord/testing/key_requests.hpp"
#include "chord/testing/memory_kernel.hpp"
#include "chord/testing/node_fixture.hpp"
#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "network/protocol/batch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::system::error_code;
using log::log_level;
using network::node_message;
using testing::keep_alive_context;
using testing::make_id;
using testing::memory_kernel;

// The port follows from the identifier, so 200 listens on 1200 and 300 on 1300. The fixture binds
// its node to 1200 for that reason: the node's own endpoint then matches node_at(200).
node_info node_at(std::uint64_t x) { return testing::at(x, static_cast<std::uint16_t>(1000 + x)); }

using testing::put_request;
using testing::update_request;
using testing::request_content;

// A carrier of any request (a write, a read, a range migration...) to key
// `target`.
chord_carrier_request carrier_to(std::uint64_t target, node_message request, std::uint32_t generation = 1,
                                 const node_info& sender = node_info{}, std::uint64_t flags = 0) {
    // The default sender has an empty id, which make_replica_request reads as a request straight
    // from a client. The plain number goes in a second time as the last argument, and a later test
    // reads it back as second_value 150.
    return chord_carrier_request(sender, make_id(target), flags, std::move(request), generation, 0, target);
}

config::configuration with_factor(std::uint32_t factor) {
    config::configuration configuration;
    configuration.global.depot.replication_factor = factor;
    return configuration;
}

// Runs can_replicate over a table in which the neighbouring rows differ in one point, such as the
// factor, the generation, the request type or the sender. The log is part of the contract: a row
// with an empty text must log nothing at all, so a plain refusal by type, flag or generation stays
// silent.
TEST(chord_replication, which_requests_go_on_to_the_successor) {
    // An arc lists predecessor, node and successor in that order. In the second arc the node is
    // its own successor, which is how can_replicate recognises a node alone.
    const arc ring{node_at(100), node_at(200), node_at(300)};
    const arc alone{node_at(200), node_at(200), node_at(200)};
    // The number in the text is that of the copy that was not made: the row carries generation 2,
    // and the log speaks of 3.
    const std::string too_small = "replication of generation 3 aborted as the ring is too small";
    const std::string is_alone = "replication aborted as the node is alone";
    struct row {
        const char* name;
        std::uint32_t factor;
        arc own;
        chord_carrier_request request;
        bool replicated;
        std::string logged;
    };
    const std::vector<row> rows = {
        {"a put, factor 1", 1, ring, carrier_to(150, put_request(request_content)), false, ""},
        {"a put, factor 2", 2, ring, carrier_to(150, put_request(request_content)), true, ""},
        {"a replica at the last generation", 3, ring, carrier_to(150, put_request(request_content), 3, node_at(100)),
         false, ""},
        {"a replica before the last generation", 3, ring,
         carrier_to(150, put_request(request_content), 2, node_at(100)), true, ""},
        {"a read", 3, ring, carrier_to(150, network::node_request_get{}), false, ""},
        {"a remove_all", 3, ring, carrier_to(150, network::node_request_remove_all{}), false, ""},
        {"a compare_and_swap", 3, ring, carrier_to(150, network::node_request_compare_and_swap{}), true, ""},
        {"a get_remove", 3, ring, carrier_to(150, network::node_request_get_remove{}), true, ""},
        {"a range replication", 3, ring,
         carrier_to(150, network::node_message(chord_request_replicate{}), 2, node_at(100)), true, ""},
        {"a range migration", 3, ring, carrier_to(150, network::node_message(chord_request_migrate{})), false, ""},
        {"flag 0x8", 3, ring, carrier_to(150, put_request(request_content), 1, {}, carrier_flags::never_replicate),
         false, ""},
        {"a node alone", 3, alone, carrier_to(150, put_request(request_content)), false, is_alone},
        {"a chain back to its origin", 3, ring, carrier_to(150, put_request(request_content), 2, node_at(300)), false,
         too_small},
        {"a client's request never stops on the sender test", 3, ring,
         carrier_to(150, put_request(request_content), 1, node_at(300)), true, ""},
    };
    testing::log_capture capture;
    for (const row& r : rows) {
        // Cleared for each row, or the message of an earlier row could satisfy a later one and
        // break the rows that expect silence.
        capture.clear();
        EXPECT_EQ(can_replicate(with_factor(r.factor), r.own, r.request), r.replicated) << r.name;
        if (!r.logged.empty()) {
            // The level follows from the text: being alone is logged at detailed, a ring that is
            // too small as a warning.
            EXPECT_TRUE(capture.contains(r.logged == is_alone ? log_level::detailed : log_level::warning, r.logged))
                << r.name;
        } else {
            EXPECT_TRUE(capture.messages().empty()) << r.name;
        }
    }
}

// Follows one put over two hops, 200 to 300 and 300 to 400, and checks what changes at a hop
// (generation, flags) and what must survive it (the source's flags, its time and its value, and
// the first server as sender).
TEST(chord_replication, a_replica_names_the_first_server_and_skips_the_range_check) {
    const arc own{node_at(100), node_at(200), node_at(300)};
    chord_carrier_request source =
        carrier_to(150, put_request(request_content), 1, {}, carrier_flags::compressed_content);
    // A value other than the default, so that the check below can tell a copied time from one that
    // was reset.
    source.last_update = 77;
    const chord_carrier_request first = make_replica_request(own, source);
    EXPECT_EQ(first.generation, 2u);
    EXPECT_EQ(first.sender.id, make_id(200));
    // 0x16 is 0x2, 0x4 and 0x10 together. The compression flag must still be there beside them, as
    // the content is passed on as it came.
    EXPECT_EQ(first.flags, carrier_flags::compressed_content | 0x16u);
    EXPECT_EQ(first.last_update, 77u);
    EXPECT_EQ(first.second_value, 150u);

    // The arc is now that of node 300, but the carrier has generation 2 and a sender, so 300 does
    // not write itself in.
    const arc next{node_at(200), node_at(300), node_at(400)};
    const chord_carrier_request second = make_replica_request(next, first);
    EXPECT_EQ(second.generation, 3u);
    EXPECT_EQ(second.sender.id, make_id(200)) << "every hop names the owner";
}

// Records what the node forwards; refuses every send when told to.
struct recording_transport final : peer_transport {
    // Direct questions to a peer fail at once here, so no test depends on a real neighbour;
    // forwarded requests take the other path, send_async.
    network::reply_result exchange(const tcp::endpoint&, const chord_message&, const stop_signal&,
                                   std::chrono::milliseconds) override {
        return {boost::asio::error::connection_refused, {}, {}};
    }
    void forget(const tcp::endpoint&) override {}
    error_code send_async(const tcp::endpoint& peer, network::forwarded_request request) override {
        // The hook runs before the refusal is looked at, which lets a test change the node's state
        // at the moment between the processor's decision to forward and the outcome of the send.
        if (before_send) before_send();
        // A refused request is neither recorded nor completed: its callback is dropped with it, as
        // forward_to_successor expects when send_async returns an error.
        if (refusal) return refusal;
        destinations.push_back(peer);
        // The stored request owns the callback, and the callback shares the held answer. Clearing
        // this vector therefore drops a waiting answer without giving it.
        sent.push_back(std::move(request));
        return {};
    }

    // Completes the only forwarded request with `outcome`.
    void complete(network::reply_result outcome) {
        // A fatal failure here leaves this helper but not the test that called it. Tests with
        // several requests under way call the callbacks themselves, since this one insists on
        // exactly one.
        ASSERT_EQ(sent.size(), 1u);
        sent.front().callback(outcome);
    }

    std::function<void()> before_send;
    error_code refusal;
    std::vector<tcp::endpoint> destinations;
    std::vector<network::forwarded_request> sent;
};

// A context that cannot hold an answer for later: memory runs out.
struct starved_context : keep_alive_context {
    // The processor asks for a ticket when an answer has to wait for the successor, so the throw
    // strikes just where a held answer would be set up.
    ticket_type ticket() { throw std::bad_alloc(); }
};

// Node 200 between 100 and 300, replication factor 3, serving ]100; 200]
// from a memory kernel.
struct replicating_pipeline : ::testing::Test {
    replicating_pipeline() {
        // Identifier and factor are set before the node is constructed from the configuration, and
        // the neighbours are announced before the processor exists, so the first request already
        // meets a complete arc of 100, 200 and 300.
        configuration.local.chord.node_id = make_id(200);
        configuration.global.depot.replication_factor = 3;
        ring.emplace(configuration);
        // The error_code converts to false on success, hence EXPECT_FALSE around calls that should
        // work, here and in the tests below.
        EXPECT_FALSE(ring->bind(tcp::endpoint(make_address("127.0.0.1"), 1200)));
        node_info previous;
        ring->predecessor_changed(node_at(100), previous);
        ring->successor_changed(node_at(300), previous);
        ring->set_transport(transport);
        processor.emplace(*ring, kernel);
    }

    template <typename Context = keep_alive_context>
    chord_message process_batch(const std::vector<chord_carrier_request>& carriers, Context& on) {
        auto body = make_buffer();
        EXPECT_FALSE(marshal_batch(carriers, *body));
        // The batch request holds a slice of this buffer, not its bytes. Keeping the buffer in the
        // fixture lets the recorded replicas, whose views point into it, be read until the test
        // ends.
        bodies.push_back(body);
        return processor->process(on, chord_carrier_batch_request{slice(body->data(), body->size())});
    }

    std::vector<chord_carrier_request> sent_batch() {
        std::vector<chord_carrier_request> replicas;
        EXPECT_EQ(transport.sent.size(), 1u);
        // The ASSERT macros cannot be used in a function that returns a value, so the helper
        // records the failure and then returns early by hand; otherwise front() would be called on
        // an empty vector.
        if (transport.sent.empty()) return replicas;
        const auto* batch = std::get_if<chord_carrier_batch_request>(&transport.sent.front().request);
        EXPECT_NE(batch, nullptr);
        if (batch != nullptr) {
            EXPECT_FALSE(unmarshal_batch(batch->batch, replicas));
        }
        return replicas;
    }

    // The successor takes the batch's replica: the replies of the batch,
    // answered later.
    std::vector<chord_carrier_reply> replies_once_replicated() {
        // Completing the copy is what releases the answer: until then the context has been given
        // nothing. The batch reply that comes in is empty, as replica_failure does not read its
        // content.
        transport.complete({{}, chord_carrier_batch_reply{}, {}});
        std::vector<chord_carrier_reply> replies;
        const auto later = context.answers_given_later();
        EXPECT_EQ(later.size(), 1u);
        if (later.size() == 1) {
            EXPECT_FALSE(unmarshal_batch(std::get<chord_carrier_batch_reply>(later.front()).batch, replies));
        }
        return replies;
    }

    testing::log_capture capture;
    config::configuration configuration;
    std::optional<node> ring;
    recording_transport transport;
    memory_kernel kernel;
    // Declared after the node and the kernel it was constructed on, so it is destroyed before
    // them.
    std::optional<request_processor<memory_kernel>> processor;
    keep_alive_context context;
    std::vector<shared_buffer> bodies;
};

// Positions in the chord_message variant. 13 is the empty answer that tells the caller a real one
// will follow, 15 an error reply outside any carrier; the tests also use 16 for
// chord_carrier_reply and 20 for the reply to a batch.
constexpr std::size_t none_index = 13;
constexpr std::size_t error_reply_index = 15;

// The normal course of a write: it runs in the kernel, the copy goes to 300, the immediate answer
// is the empty one, and the owner's own reply appears once the copy is completed. The checks
// before and after that completion together show that the reply is given once and not early.
TEST_F(replicating_pipeline, a_write_is_answered_once_after_its_replica) {
    const shared_buffer frame = make_buffer();
    // The frame plays the part of the bytes the request was read from. It is registered before
    // processing so that the processor can pass it on with the copy, whose views would otherwise
    // dangle when the session reuses or frees its buffer.
    context.keep_alive(frame);
    const chord_message answer = processor->process(context, carrier_to(150, put_request(request_content)));
    EXPECT_EQ(answer.index(), none_index) << "the answer waits for the successor";
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.destinations.front(), node_at(300).endpoint);
    EXPECT_EQ(transport.sent.front().time_limit, replica_wait(configuration));
    const auto& replica = std::get<chord_carrier_request>(transport.sent.front().request);
    EXPECT_EQ(replica.generation, 2u);
    EXPECT_EQ(replica.sender.id, make_id(200));
    // A masked comparison: other flags may be present, but all three copy flags must be.
    EXPECT_EQ(replica.flags & 0x16u, 0x16u);
    ASSERT_EQ(kernel.executed().size(), 1u);
    // The carrier came in with time 0, so the time is compared with that of the request the kernel
    // ran rather than with the one the test built.
    EXPECT_EQ(replica.last_update, kernel.executed().front().last_update) << "replicas keep the owner's time";
    ASSERT_FALSE(transport.sent.front().buffers.empty());
    EXPECT_EQ(transport.sent.front().buffers.front(), frame) << "the exchange keeps the request's bytes";
    EXPECT_TRUE(context.answers_given_later().empty());

    transport.complete({{}, chord_carrier_reply{replica.sender, 150, network::node_reply_ok{}}, {}});
    const auto later = context.answers_given_later();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(std::get<chord_carrier_reply>(later.front()).reply.index(), 2u) << "node_reply_ok";
}

// The three outcomes take the three failing branches of replica_failure: an error of the exchange
// itself, a bare error reply, and a carrier reply with an error inside. Since the node is not
// stopping, the completion logs a warning in each case and still delivers the owner's answer.
TEST_F(replicating_pipeline, a_failed_or_silent_successor_still_lets_the_owner_answer) {
    const std::vector<network::reply_result> outcomes = {
        {boost::system::errc::make_error_code(boost::system::errc::timed_out), {}, {}},
        {{}, make_error_message(make_error_code(chord_error::wrong_peer)), {}},
        {{},
         chord_carrier_reply{node_at(200), 0, network::node_reply_error{make_error_code(kernel_error::already_exists)}},
         {}},
    };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        keep_alive_context session;
        // The next completion needs exactly one recorded request, and the log must hold this
        // round's warning alone.
        transport.sent.clear();
        capture.clear();
        // An update rather than a put: key 150 exists after the first round, and a second put of
        // it would be refused by the kernel and never forwarded.
        const chord_message answer = processor->process(
            session, carrier_to(150, network::node_request_update{slice(), slice(request_content), 0}));
        EXPECT_EQ(answer.index(), none_index) << i;
        transport.complete(outcomes[i]);
        EXPECT_EQ(session.answers_given_later().size(), 1u) << i;
        EXPECT_TRUE(capture.contains(log_level::warning, "replication was unsuccessful for batch request: " +
                                                             replica_failure(outcomes[i]).message()))
            << i;
    }
}

// A frozen successor holds each copy, and with it the owner's client, for
// the whole wait: after one copy went unanswered, the next waits only the
// probe, until the successor answers again.
TEST_F(replicating_pipeline, a_copy_to_a_successor_that_left_one_unanswered_waits_only_the_probe) {
    const network::reply_result silence{boost::system::errc::make_error_code(boost::system::errc::timed_out), {}, {}};
    const network::reply_result answer{{}, chord_carrier_reply{node_at(200), 150, network::node_reply_ok{}}, {}};
    // A row gives the outcome of its own copy and the wait that copy should start with, which
    // depends on the row before. The first has the full wait and goes unanswered; the second
    // therefore has the probe's wait and is answered; the third is back at the full wait.
    const struct {
        const network::reply_result& outcome;
        std::chrono::milliseconds wait;
    } copies[] = {
        {silence, replica_wait(configuration)},
        {answer, silent_peer_probe_limit},
        {silence, replica_wait(configuration)},
    };
    for (std::size_t i = 0; i < std::size(copies); ++i) {
        keep_alive_context session;
        transport.sent.clear();
        processor->process(session,
                           carrier_to(150, network::node_request_update{slice(), slice(request_content), 0}));
        ASSERT_EQ(transport.sent.size(), 1u) << i;
        // Checked before the copy is completed, since its outcome changes what the node thinks of
        // the successor.
        EXPECT_EQ(transport.sent.front().time_limit, copies[i].wait) << i;
        transport.complete(copies[i].outcome);
        EXPECT_EQ(session.answers_given_later().size(), 1u) << i;
    }
}

// Two ways for a write to skip the wait: its own run fails, so there is nothing to copy, or the
// send is refused, so no completion will ever come. In both the answer must be returned from
// process itself.
TEST_F(replicating_pipeline, a_write_that_fails_here_or_cannot_be_forwarded_is_answered_at_once) {
    processor->process(context, carrier_to(150, put_request(request_content)));
    // Drops the first put's copy without completing it. Its answer is thus never given, which is
    // why the list of later answers can be expected to be empty at the end.
    transport.sent.clear();

    // Key 150 now exists, so this put fails in the kernel. The refusal travels inside a carrier
    // reply, 16, and not as a bare error reply.
    const chord_message refused = processor->process(context, carrier_to(150, put_request("again")));
    ASSERT_EQ(refused.index(), 16u);
    EXPECT_EQ(std::get<chord_carrier_reply>(refused).reply.index(), 3u) << "node_reply_error";
    EXPECT_TRUE(transport.sent.empty()) << "a failed write is not replicated";

    // With the send refused, forward_to_successor logs, returns false and leaves the held answer
    // in place for the processing thread to take. The client sees the success of the local update,
    // as the node is not stopping.
    transport.refusal = boost::asio::error::connection_refused;
    const chord_message unforwarded =
        processor->process(context, carrier_to(150, network::node_request_update{slice(), slice(request_content), 0}));
    ASSERT_EQ(unforwarded.index(), 16u);
    EXPECT_EQ(std::get<chord_carrier_reply>(unforwarded).reply.index(), 2u);
    EXPECT_TRUE(capture.contains(log_level::error, "could not replicate request: " +
                                                       error_code(boost::asio::error::connection_refused).message()));
    EXPECT_TRUE(context.answers_given_later().empty()) << "never answered twice";
}

// A swap whose comparison failed here changed nothing: a successor whose copy
// is older and still holds the comparand must not swap it.
TEST(chord_replication, a_refused_swap_changed_nothing) {
    // The slices in the requests view these strings, which therefore have to outlive the loop.
    const std::string held = "held", fresh = "new";
    const network::node_request_compare_and_swap swap{slice(fresh), slice(held), 0};
    // The rows set bytes and compression marks apart from each other. Equal bytes count as a swap
    // that took place when both sides are marked or neither is; one mark alone, on either side,
    // makes them differ.
    const struct {
        const char* previous;
        std::uint64_t request_flags;
        std::uint64_t reply_value;
        bool changed_nothing;
    } cases[] = {
        {"held", 0, 0, false},
        {"other", 0, 0, true},
        {"held", carrier_flags::compressed_comparand, carrier_reply_flags::compressed_content, false},
        {"held", carrier_flags::compressed_comparand, 0, true},
        {"held", 0, carrier_reply_flags::compressed_content, true},
    };
    for (const auto& c : cases) {
        const chord_carrier_request carrier = carrier_to(150, swap, 1, node_info{}, c.request_flags);
        const std::string previous = c.previous;
        const chord_carrier_reply reply{node_info{}, c.reply_value, network::node_reply_content{slice(previous)}};
        EXPECT_EQ(changed_nothing(carrier, reply), c.changed_nothing) << c.previous << " " << c.request_flags;
    }
    // An error settles the matter for any type of request, while a success of a request that is
    // not a swap always counts as a change.
    const chord_carrier_reply failed{node_info{}, 0, network::node_reply_error{make_error_code(kernel_error::not_found)}};
    EXPECT_TRUE(changed_nothing(carrier_to(150, put_request("x")), failed));
    EXPECT_FALSE(changed_nothing(carrier_to(150, put_request("x")), {node_info{}, 0, network::node_reply_ok{}}));
}

// Puts the rule of the refused swap through the processor, alone and within a batch. The store
// holds "held": a swap that expects "older" is answered with the present content and must not be
// copied, one that expects "held" must.
TEST_F(replicating_pipeline, only_a_swap_that_took_place_goes_on_to_the_successor) {
    processor->process(context, carrier_to(150, put_request("held")));
    transport.complete({{}, chord_carrier_reply{node_at(200), 150, network::node_reply_ok{}}, {}});
    // Without this the first put's copy would still be recorded, and both the check for an empty
    // list and the count in sent_batch would fail.
    transport.sent.clear();

    const std::string stale = "older", held = "held", fresh = "new";
    const chord_message refused =
        processor->process(context, carrier_to(150, network::node_request_compare_and_swap{slice(fresh), slice(stale), 0}));
    ASSERT_EQ(refused.index(), 16u) << "answered at once";
    EXPECT_TRUE(transport.sent.empty()) << "a refused swap is not replicated";

    const chord_message batch = process_batch(
        {carrier_to(150, network::node_request_compare_and_swap{slice(fresh), slice(stale), 0}),
         carrier_to(150, network::node_request_compare_and_swap{slice(fresh), slice(held), 0})},
        context);
    EXPECT_EQ(batch.index(), none_index);
    const std::vector<chord_carrier_request> replicas = sent_batch();
    // The comparand below identifies the copy: it belongs to the second request of the batch, so
    // the first was left out and not merely reordered.
    ASSERT_EQ(replicas.size(), 1u) << "only the swap that took place";
    EXPECT_EQ(std::get<network::node_request_compare_and_swap>(replicas[0].request).comparand, slice(held));
}

// Three writes and two reads over two keys. The order of the copies matters because keys repeat:
// 150 is put and then removed, and a successor that ran the two the other way round would end up
// holding an entry the owner no longer has.
TEST_F(replicating_pipeline, a_mixed_batch_replicates_only_its_writes_in_order) {
    const chord_message answer =
        process_batch({carrier_to(150, put_request(request_content)), carrier_to(150, network::node_request_get{}),
                       carrier_to(150, network::node_request_remove{}), carrier_to(160, network::node_request_get{}),
                       carrier_to(160, put_request("second"))},
                      context);
    EXPECT_EQ(answer.index(), none_index);
    EXPECT_EQ(kernel.executed().size(), 5u);
    const std::vector<chord_carrier_request> replicas = sent_batch();
    ASSERT_EQ(replicas.size(), 3u);
    // 12 is a put and 17 a remove, the positions that is_replicated_request uses.
    EXPECT_EQ(replicas[0].request.index(), 12u);
    EXPECT_EQ(replicas[1].request.index(), 17u);
    EXPECT_EQ(replicas[2].request.index(), 12u);
    EXPECT_EQ(replicas[2].target, make_id(160));
    for (const auto& replica : replicas) {
        EXPECT_EQ(replica.generation, 2u);
        EXPECT_EQ(replica.sender.id, make_id(200));
    }

    // Reads wait too: the batch has one answer, so all five replies come together once the three
    // copies are taken.
    EXPECT_EQ(replies_once_replicated().size(), 5u);
}

// No request of the batch is replicable, so there is nothing to wait for, and the batch reply, 20,
// is returned directly.
TEST_F(replicating_pipeline, a_batch_of_reads_is_answered_at_once) {
    const chord_message answer = process_batch({carrier_to(150, network::node_request_get{})}, context);
    EXPECT_EQ(answer.index(), 20u);
    EXPECT_TRUE(transport.sent.empty());
}

// The means to answer later must be obtained before anything runs. If the kernel ran first and the
// ticket then failed, the requester would get an error for writes that had taken place; the empty
// list of executed requests pins that order.
TEST_F(replicating_pipeline, a_batch_that_cannot_hold_its_answer_runs_nothing) {
    starved_context starved;
    const chord_message answer = process_batch({carrier_to(150, put_request(request_content))}, starved);
    ASSERT_EQ(answer.index(), error_reply_index);
    EXPECT_EQ(*get_error_reply(&answer), out_of_memory_error());
    EXPECT_TRUE(capture.contains(log_level::error, "out of memory while replicating batch request"));
    EXPECT_TRUE(kernel.executed().empty());
    EXPECT_TRUE(transport.sent.empty());
}

// A node that stops leaves with what it holds: it may acknowledge a write
// only once the write's copy is made. The writes it does not run are
// answered "try again", which the requester can act on.
TEST_F(replicating_pipeline, a_stopping_node_runs_no_write_to_replicate) {
    // Raises the node's stop signal. From here on a write that would need a copy is turned away
    // before the kernel sees it, single or in a batch, with a bare error reply in either form.
    ring->abandon_peer_requests();
    const chord_message single = processor->process(context, carrier_to(150, put_request(request_content)));
    const chord_message batch = process_batch({carrier_to(150, put_request(request_content))}, context);
    for (const chord_message& answer : {single, batch}) {
        ASSERT_EQ(answer.index(), error_reply_index);
        EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::ring_unstable));
    }
    EXPECT_TRUE(kernel.executed().empty());
    EXPECT_TRUE(transport.sent.empty());
    // A read needs no copy, so the stop does not concern it and it is still answered in a carrier
    // reply.
    EXPECT_EQ(processor->process(context, carrier_to(150, network::node_request_get{})).index(), 16u) << "reads go on";
}

// All three writes were accepted and run before the stop, so only the completion can still change
// their answers. A cancelled copy becomes "ring unstable", a refusal by the successor keeps its
// own code, and a copy that succeeded lets the owner's reply through.
TEST_F(replicating_pipeline, a_copy_that_fails_once_the_stop_began_answers_its_failure) {
    const error_code cancelled = boost::asio::error::operation_aborted;
    // Three writes wait for their copies when the stop begins; each copy
    // then fails or still gets through.
    struct row {
        const char* name;
        network::reply_result outcome;
        std::size_t answer_index;
        error_code answer_error;  // of an error reply
    };
    const std::vector<row> rows = {
        {"the copy is cancelled", {cancelled, {}, {}}, error_reply_index, make_error_code(chord_error::ring_unstable)},
        {"the successor refuses the copy",
         {{}, make_error_message(make_error_code(chord_error::wrong_peer)), {}},
         error_reply_index,
         make_error_code(chord_error::wrong_peer)},
        {"the copy is made", {{}, chord_carrier_reply{node_at(200), 150, network::node_reply_ok{}}, {}}, 16u, {}},
    };
    // One session per write, so that an answer can be matched to the copy that released it.
    std::vector<keep_alive_context> sessions(rows.size());
    for (auto& session : sessions) {
        const node_message update = network::node_request_update{slice(), slice(request_content), 0};
        ASSERT_EQ(processor->process(session, carrier_to(150, update)).index(), none_index);
    }
    ASSERT_EQ(transport.sent.size(), rows.size());
    // The position is the point of the test: after the sends, before the first completion. The
    // callback reads the signal when it runs, not when it was made.
    ring->abandon_peer_requests();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The callback takes a reference it may modify, and the rows are const, so it gets a copy.
        network::reply_result outcome = rows[i].outcome;
        transport.sent[i].callback(outcome);
        const auto later = sessions[i].answers_given_later();
        ASSERT_EQ(later.size(), 1u) << rows[i].name;
        EXPECT_EQ(later.front().index(), rows[i].answer_index) << rows[i].name;
        if (const error_code* error = get_error_reply(&later.front())) {
            EXPECT_EQ(*error, rows[i].answer_error) << rows[i].name;
        }
    }
}

// Here the stop begins inside the send, after the processor let the write pass. The send reports a
// cancelled operation, so forward_to_successor finds the signal raised, puts the error reply in
// place of the held answer and returns false; the caller then takes that reply.
TEST_F(replicating_pipeline, a_stop_that_begins_as_the_copy_leaves_answers_its_failure) {
    transport.before_send = [this] { ring->abandon_peer_requests(); };
    transport.refusal = boost::asio::error::operation_aborted;
    const chord_message answer = processor->process(context, carrier_to(150, put_request(request_content)));
    ASSERT_EQ(answer.index(), error_reply_index);
    EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::ring_unstable));
    // The refused request's callback never ran, and the answer was already claimed by the direct
    // return.
    EXPECT_TRUE(context.answers_given_later().empty());
}

// A node whose successor dropped out (a failed pass sets it to the node
// itself until the next one finds another) keeps the copies its
// predecessor sends: the owner answers its client whatever the copy's fate.
TEST_F(replicating_pipeline, a_node_that_lost_its_successor_keeps_the_copies_it_is_sent) {
    // Being its own successor makes the arc invalid, which is the state in which ordinary writes
    // are turned away.
    ring->set_successor(ring->get_self());
    ASSERT_FALSE(ring->get_arc().is_valid());
    // The arc of the sending owner, node 100, whose successor is this node. Key 90 lies in its
    // range ]50; 100], so the copy reaches 200 with generation 2, sender 100 and all the copy
    // flags.
    const arc owner{node_at(50), node_at(100), node_at(200)};
    const chord_message copy =
        processor->process(context, make_replica_request(owner, carrier_to(90, put_request(request_content))));
    ASSERT_EQ(copy.index(), 16u);
    EXPECT_EQ(std::get<chord_carrier_reply>(copy).reply.index(), 2u) << "node_reply_ok";
    EXPECT_EQ(kernel.executed().size(), 1u);
    EXPECT_TRUE(transport.sent.empty()) << "no successor to pass it on to";

    // Only a copy of a write passes: what merely carries a copy's flag or
    // generation still waits for a ring.
    const std::uint64_t copy_flags = carrier_flags::skip_interval_check | carrier_flags::replica;
    // Each row misses something that is_write_copy asks for: the first two have generation 1, the
    // third lacks the flags, and the last two look like copies but do not carry an entry write.
    const struct {
        const char* name;
        chord_carrier_request request;
    } refused[] = {
        {"a client's write", carrier_to(150, put_request("a client's"))},
        {"a client's write with the copy flags", carrier_to(150, put_request("a client's"), 1, {}, copy_flags | 0x10)},
        {"generation 2 without the copy flags", carrier_to(90, put_request("a client's"), 2, node_at(100))},
        {"a copied range replication",
         make_replica_request(owner, carrier_to(90, network::node_message(chord_request_replicate{})))},
        {"a migration with the copy flags",
         carrier_to(90, network::node_message(chord_request_migrate{}), 2, node_at(100), copy_flags | 0x10)},
    };
    for (const auto& row : refused) {
        const chord_message answer = processor->process(context, row.request);
        ASSERT_EQ(answer.index(), error_reply_index) << row.name;
        EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::ring_unstable)) << row.name;
    }
    // Still the one copy from the start of the test, so none of the five refused requests reached
    // the kernel.
    EXPECT_EQ(kernel.executed().size(), 1u) << "nothing else ran";
}

// The node's predecessor 180, which came after the node had lost sight of
// 100 and so kept no copies beyond ]180; 200], left, and 100 takes its
// place: ]100; 180] arrives, and the store holds 150, keeps a removal
// record of 160 and knows nothing of 170. A put of an entry the store does
// not hold is refused too: the entry may be on its way, and the put would
// take its place where it should have been refused as already there.
// (After a join every write of the arriving range is refused:
// node::refuses_write; a range kept as copies takes such a put once the
// successor lacks the entry: node::put_wait_for.)
TEST_F(replicating_pipeline, while_its_range_arrives_a_statement_that_finds_nothing_is_answered_unstable) {
    // The pull hook stores its completion and reports success without finishing. The range
    // therefore stays on its way until the test calls the completions, which leaves room to try
    // statements in between.
    std::vector<std::function<void(arrival_outcome)>> pulled;
    node::arrival_hooks hooks;
    // The node consults this hook about single keys. It names 150 alone, so 160 and 170 count as
    // not held.
    hooks.holds_entry = [](const id& key) { return key == make_id(150); };
    hooks.pull = [&](const arrival_source&, const interval&, std::function<void(arrival_outcome)> done) {
        pulled.push_back(std::move(done));
        return error_code();
    };
    ring->set_arrival_hooks(std::move(hooks));
    node_info previous;
    ring->set_successor(node_at(300));
    // Four steps make the gap: 100 goes, 180 takes over and leaves the node with ]180; 200], 180
    // goes, and 100 returns. The range grows back to ]100; 200], of which ]100; 180] has to be
    // fetched. The hooks are set beforehand so that they cover these changes.
    ASSERT_TRUE(ring->invalidate_predecessor(node_at(100)));
    ASSERT_TRUE(ring->predecessor_changed(node_at(180), previous));
    ASSERT_TRUE(ring->invalidate_predecessor(node_at(180)));
    ASSERT_TRUE(ring->predecessor_changed(node_at(100), previous));
    ASSERT_TRUE(ring->arriving());

    // On a settled ring the removal of a missing key answers not_found. While the range arrives
    // that would claim too much, so the error is turned into one that invites another try.
    const chord_message single = processor->process(context, carrier_to(170, network::node_request_remove{}));
    ASSERT_EQ(single.index(), 16u);
    EXPECT_EQ(std::get<network::node_reply_error>(std::get<chord_carrier_reply>(single).reply).error,
              make_error_code(chord_error::ring_unstable));
    EXPECT_TRUE(transport.sent.empty()) << "a removal that removed nothing is not replicated";
    // Counted after the removal, so that the next check concerns the put alone, whatever the
    // removal did in the kernel.
    const std::size_t ran = kernel.executed().size();
    const chord_message put = processor->process(context, carrier_to(170, put_request(request_content)));
    EXPECT_EQ(kernel.executed().size(), ran) << "the put did not run";
    EXPECT_TRUE(transport.sent.empty());
    ASSERT_EQ(put.index(), 16u);
    const auto& put_reply = std::get<chord_carrier_reply>(put).reply;
    ASSERT_TRUE(std::holds_alternative<network::node_reply_error>(put_reply)) << "the put answered " << put_reply.index();
    EXPECT_EQ(std::get<network::node_reply_error>(put_reply).error, make_error_code(chord_error::ring_unstable));

    // One batch with the three states of a key: held, removed and recorded, and unknown. The
    // update of 150 succeeds and is copied; both removals find nothing and are answered unstable,
    // each in its own place among the replies.
    const chord_message answer = process_batch({carrier_to(150, update_request(request_content)),
                                                carrier_to(160, network::node_request_remove{}),
                                                carrier_to(170, network::node_request_remove{})},
                                               context);
    EXPECT_EQ(answer.index(), none_index);
    const std::vector<chord_carrier_request> replicas = sent_batch();
    ASSERT_EQ(replicas.size(), 1u) << "only the update succeeded here";
    EXPECT_EQ(replicas[0].target, make_id(150));
    const std::vector<chord_carrier_reply> replies = replies_once_replicated();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].reply.index(), 2u) << "node_reply_ok";
    EXPECT_EQ(std::get<network::node_reply_error>(replies[1].reply).error, make_error_code(chord_error::ring_unstable))
        << "a removal record proves nothing of a write the ring took meanwhile";
    EXPECT_EQ(std::get<network::node_reply_error>(replies[2].reply).error, make_error_code(chord_error::ring_unstable));

    // The same removal as a copy of generation 2 keeps the kernel's plain not_found, even though
    // the range is still arriving.
    const std::uint64_t copy_flags = carrier_flags::skip_interval_check | carrier_flags::replica;
    const chord_message replica = processor->process(
        context, carrier_to(170, network::node_request_remove{}, 2, node_at(100), copy_flags | 0x10));
    EXPECT_EQ(std::get<network::node_reply_error>(std::get<chord_carrier_reply>(replica).reply).error,
              make_error_code(kernel_error::not_found))
        << "a copy is about what the node holds";

    // Starts the pulls, which fills the vector through the hook. Reporting them complete ends the
    // arrival, and the same removal of 170 then gets the definite answer.
    ASSERT_FALSE(ring->pull_arriving_range());
    ASSERT_FALSE(pulled.empty());
    for (auto& done : pulled) done(arrival_outcome::complete);
    EXPECT_FALSE(ring->arriving());
    transport.sent.clear();
    const chord_message arrived = processor->process(context, carrier_to(170, network::node_request_remove{}));
    EXPECT_EQ(std::get<network::node_reply_error>(std::get<chord_carrier_reply>(arrived).reply).error,
              make_error_code(kernel_error::not_found))
        << "once the range has arrived";
}

// A put's copy that finds nothing on a node whose copies of the key are
// not current cannot tell that the node that ran the put found nothing
// too: it runs as an update's copy, whose version leaves a removal record
// when it expires, and goes on to the successor as the put's copy it is.
// Where the copies are current it runs as a put's. Node 200 lost sight of
// its predecessor and found 180 in its place: it keeps only its own range
// current until 180 has had the copies of ]50; 180] sent.
TEST_F(replicating_pipeline, a_put_copy_runs_as_an_update_copy_where_the_copies_are_not_current) {
    node_info previous;
    ASSERT_TRUE(ring->invalidate_predecessor(node_at(100)));
    ASSERT_TRUE(ring->predecessor_changed(node_at(180), previous));
    // The two nodes ahead in the chain: 180 passes on its own range ]100; 180] and what it
    // receives from 100, whose range is ]50; 100].
    const arc predecessor{node_at(100), node_at(180), node_at(200)};
    const arc before_it{node_at(50), node_at(100), node_at(180)};
    // A put of a new key each time (the test's kernel refuses one that exists).
    std::uint64_t next_key = 0;
    const auto put_to = [&](std::uint64_t range_start) {
        // The counter goes up with each call, so the first pass uses keys 161 and 82 and the
        // second 163 and 84. They stay inside the ranges that the descriptions name.
        return carrier_to(range_start + ++next_key, put_request(request_content));
    };
    const interval sent{make_id(50), make_id(180)};
    for (const bool arrived : {false, true}) {
        if (arrived) {
            // First the predecessor's word on what to keep, then the arrival of those copies with
            // a time after that word. Together they make ]50; 180] current.
            ring->asked_to_replicate(node_at(180), sent);
            ring->copies_arrived(node_at(180), sent, std::chrono::steady_clock::now());
        }
        const struct {
            const char* what;
            chord_carrier_request copy;
        } copies[] = {
            {"of its predecessor's range, from it", make_replica_request(predecessor, put_to(160))},
            {"of the range before that, through the predecessor",
             make_replica_request(predecessor, make_replica_request(before_it, put_to(80)))},
        };
        for (const auto& c : copies) {
            SCOPED_TRACE(std::string(c.what) + (arrived ? ", the copies arrived" : ""));
            const std::size_t forwarded = transport.sent.size();
            processor->process(context, c.copy);
            ASSERT_FALSE(kernel.executed().empty());
            // Compares the form that ran with the state of the copies: an update exactly when they
            // have not arrived.
            EXPECT_EQ(std::holds_alternative<network::node_request_update>(kernel.executed().back().request), !arrived);
            // Factor 3 ends the chain at generation 3, so the copy that came through two hops is
            // run but not forwarded.
            if (c.copy.generation < 3) {
                ASSERT_EQ(transport.sent.size(), forwarded + 1);
                const auto& onward = std::get<chord_carrier_request>(transport.sent.back().request);
                EXPECT_TRUE(std::holds_alternative<network::node_request_put>(onward.request));
                network::reply_result made{{}, chord_carrier_reply{node_at(300), 0, network::node_reply_ok{}}, {}};
                // Called directly because the recorded requests pile up over the rounds, while the
                // helper wants exactly one.
                transport.sent.back().callback(made);
            }
        }
    }
}

// Node 200 joins again on the store it had: it holds 150 and copies such
// as 50, maybe older than the ring's. Until they have arrived, no client reads
// them, through the owner or as a replica, and no peer lists them; the
// peers still ask about single entries.
TEST_F(replicating_pipeline, while_what_it_holds_arrives_no_client_reads_it) {
    std::vector<std::function<void(arrival_outcome)>> pulled;
    node::arrival_hooks hooks;
    // Says yes to each key, as for a node that comes back with a full store, so the refusals below
    // cannot come from entries being absent.
    hooks.holds_entry = [](const id&) { return true; };
    hooks.pull = [&](const arrival_source&, const interval&, std::function<void(arrival_outcome)> done) {
        pulled.push_back(std::move(done));
        return error_code();
    };
    ring->set_arrival_hooks(std::move(hooks));
    // Stores 150 while the ring is still settled; once the node has joined again below, this put
    // would no longer find that state.
    processor->process(context, carrier_to(150, put_request(request_content)));
    // The node takes its neighbours anew and then learns of predecessor 100, which makes what it
    // holds count as arriving.
    ring->set_neighbours(node_at(300));
    node_info previous;
    ASSERT_TRUE(ring->predecessor_changed(node_at(100), previous));
    const std::size_t ran = kernel.executed().size();

    // Unwraps the carrier so that the checks can look at the inner reply. An answer of another
    // type yields an empty node_message, so to count as unstable the refusal must come inside a
    // carrier reply.
    const auto answer_to = [&](const chord_carrier_request& carrier) {
        const chord_message answer = processor->process(context, carrier);
        const auto* carried = std::get_if<chord_carrier_reply>(&answer);
        return carried == nullptr ? node_message() : carried->reply;
    };
    const auto unstable = [](const node_message& reply) {
        const auto* error = std::get_if<network::node_reply_error>(&reply);
        return error != nullptr && error->error == make_error_code(chord_error::ring_unstable);
    };
    // With this flag a request is let past the check that the key lies in the node's own range, as
    // reads of copies and questions between peers need.
    const std::uint64_t skip = carrier_flags::skip_interval_check;
    EXPECT_TRUE(unstable(answer_to(carrier_to(150, network::node_request_get{})))) << "through the owner";
    EXPECT_TRUE(unstable(answer_to(carrier_to(50, network::node_request_get{}, 1, {}, skip))))
        << "a replica read of a copy it holds of the ranges before its own";
    EXPECT_TRUE(unstable(answer_to(carrier_to(0, network::node_request_get_range{interval{make_id(120), make_id(130)}},
                                              1, {}, skip))))
        << "a peer's listing";
    // The count shows that the reads were stopped before the kernel, and not run with their
    // results thrown away.
    EXPECT_EQ(kernel.executed().size(), ran) << "none of them ran";
    EXPECT_TRUE(unstable(answer_to(carrier_to(0, network::node_request_get_range{interval{make_id(210), make_id(290)}},
                                              1, {}, skip))))
        << "nor of what it does not keep";
    // A question about the metadata of one entry is let through at the same moment at which the
    // listing of ]120; 130] is refused.
    EXPECT_FALSE(unstable(answer_to(carrier_to(150, network::node_request_get_metadata{}, 1, {}, skip))))
        << "a peer's question about one entry";

    // Completing the pulls lifts the refusal for reads and listings alike, with no further step.
    ASSERT_FALSE(ring->pull_arriving_range());
    for (auto& done : pulled) done(arrival_outcome::complete);
    EXPECT_FALSE(unstable(answer_to(carrier_to(150, network::node_request_get{})))) << "once arrived";
    EXPECT_FALSE(unstable(answer_to(carrier_to(0, network::node_request_get_range{interval{make_id(120), make_id(130)}},
                                               1, {}, skip))))
        << "and listed";
}

// Node 200, factor 3: a client's read of a copy runs only inside ]p(3);
// 200] as its predecessor last had it keep; elsewhere the node's copies may
// no longer be sent to it, and the client is told to try again. Alone
// before 100 and 300 came, it held the whole ring; 300's range left it.
TEST_F(replicating_pipeline, a_replica_read_runs_only_inside_what_the_predecessor_has_the_node_keep) {
    // The answer is ignored; whether the read ran shows in the kernel's count, which holds even
    // when the key is missing from the store.
    const auto runs = [&](std::uint64_t x) {
        const std::size_t ran = kernel.executed().size();
        processor->process(context, carrier_to(x, network::node_request_get{}, 1, {}, carrier_flags::skip_interval_check));
        return kernel.executed().size() > ran;
    };
    // The request, and the copies it brings.
    const auto asked = [&](const node_info& by, std::uint64_t from) {
        const interval range{make_id(from), by.id};
        processor->process(context, chord_request_replicate{by, 0, range});
        ring->copies_arrived(by, range, std::chrono::steady_clock::now());
    };
    EXPECT_TRUE(runs(150)) << "its own range";
    EXPECT_FALSE(runs(250)) << "the successor's, which it kept while alone";
    // The word alone, with no copies reported. It cuts the part down from the whole ring, so key
    // 50 may be read straight away.
    processor->process(context, chord_request_replicate{node_at(100), 0, interval{make_id(20), make_id(100)}});
    EXPECT_TRUE(runs(50)) << "the word narrows the part at once, to ]20; 200]";
    EXPECT_FALSE(runs(10));
    ring->copies_arrived(node_at(100), interval{make_id(10), make_id(100)}, std::chrono::steady_clock::now());
    EXPECT_FALSE(runs(10)) << "the copies of another part";
    // ]0; 300] contains 10, and its copies are reported too, but 300 is the successor and not the
    // predecessor.
    asked(node_at(300), 0);
    EXPECT_FALSE(runs(10)) << "only the predecessor's word counts";
    // The identifier of the predecessor with another port: identity is taken from identifier and
    // endpoint together.
    asked(testing::at(100, 999), 0);
    EXPECT_FALSE(runs(10)) << "a node elsewhere that takes the predecessor's identifier is not the predecessor";
    // Taken before the word is sent and then moved back by a second, so the reported pull is older
    // than the word beyond doubt, whatever the clock's resolution.
    const auto before_word = std::chrono::steady_clock::now();
    processor->process(context, chord_request_replicate{node_at(100), 0, interval{make_id(10), make_id(100)}});
    ring->copies_arrived(node_at(100), interval{make_id(10), make_id(100)}, before_word - std::chrono::seconds(1));
    EXPECT_FALSE(runs(15)) << "a pull asked for before the latest word";
    // The same range again with a fresh time. Only the time differs from the report that was
    // turned down, so it is what decides.
    ring->copies_arrived(node_at(100), interval{make_id(10), make_id(100)}, std::chrono::steady_clock::now());
    EXPECT_TRUE(runs(15)) << "a wider part is taken once its copies have arrived";
    processor->process(context, chord_request_replicate{node_at(100), 0, interval{make_id(40), make_id(100)}});
    EXPECT_FALSE(runs(30)) << "a narrower part at once";
    node_info previous;
    // With 150 as predecessor the part starts at the former predecessor, giving ]100; 200]: key 50
    // drops out and 120 stays.
    ASSERT_TRUE(ring->predecessor_changed(node_at(150), previous));
    EXPECT_FALSE(runs(50)) << "a closer predecessor narrows the part to ]old p1; self] until its word";
    EXPECT_TRUE(runs(120));
}

// Covers both bounds and the middle: 60 s halves to 30 s and is cut to 5 s, 10 s halves to just
// that bound, 8 s and 3 s pass through as 4 s and 1.5 s, and 1 s and 0 s are raised to a second.
// The upper rows pin the ring question's limit at 5 s, so they change with it.
TEST(chord_replication, the_replica_wait_is_half_the_request_time_out_between_a_second_and_a_ring_question) {
    const struct {
        std::chrono::seconds request_timeout;
        std::chrono::milliseconds wait;
    } cases[] = {
        {std::chrono::seconds(60), std::chrono::milliseconds(5000)},
        {std::chrono::seconds(10), std::chrono::milliseconds(5000)},
        {std::chrono::seconds(8), std::chrono::milliseconds(4000)},
        {std::chrono::seconds(3), std::chrono::milliseconds(1500)},
        {std::chrono::seconds(1), std::chrono::milliseconds(1000)},
        {std::chrono::seconds(0), std::chrono::milliseconds(1000)},
    };
    for (const auto& c : cases) {
        config::configuration configuration;
        configuration.local.network.client_timeout = c.request_timeout;
        EXPECT_EQ(replica_wait(configuration), c.wait) << c.request_timeout.count() << " s";
    }
}

}  // namespace
}  // namespace kel::chord
