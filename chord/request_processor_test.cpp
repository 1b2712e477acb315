/*
 * Drives a request_processor on a node that serves ]100; 200] and compares its answers with what a
 * memory kernel has run. Requests go in as single carriers or as a batch marshalled into a buffer.
 * The answer is the return value of process(), or arrives later through the shared context when
 * the kernel has not finished a write. Decoding and the range and neighbour checks come before
 * execution, so the tests for those refusals also look at the kernel's list of executed requests.
 * The last test encodes and decodes batch bodies without a node.
 */
#include "chord/request_processor.hpp"

#include "chord/testing/key_requests.hpp"
#include "chord/testing/memory_kernel.hpp"
#include "chord/testing/node_fixture.hpp"
#include "core/errors.hpp"
#include "core/sys/clock.hpp"
#include "network/protocol/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::system::error_code;
using log::log_level;
using network::node_message;
using testing::at;
using testing::keep_alive_context;
using testing::make_id;
using testing::memory_kernel;

using testing::put_request;
using testing::request_content;

// The target serves twice: as the identifier the carrier is addressed to and as the last field,
// which the reply returns as its value, so the answer to carrier(150, ...) is recognised by value
// 150. The flags are 0, so the range check applies: 150 lies in ]100; 200] and passes, 50 does
// not.
chord_carrier_request carrier(std::uint64_t target, node_message request, std::uint32_t generation = 1,
                              std::uint64_t time = 0) {
    return chord_carrier_request(at(1, 1001), make_id(target), 0, std::move(request), generation, time, target);
}

// A node with id 200 between 100 and 300, serving ]100; 200] from a memory
// kernel.
struct pipeline : testing::node_fixture {
    // The processor is emplaced here because members are initialised before the constructor's body
    // runs; this way the ring already has its neighbours when the processor gets it.
    pipeline() {
        join_neighbours();
        processor.emplace(ring, kernel);
    }

    chord_message process(chord_message message) { return processor->process(context, std::move(message)); }

    // The request holds only a slice made from the body's pointer and size, so the buffer is kept
    // in bodies for as long as the fixture lives. The marshalling returns an error code, hence
    // false means success.
    chord_message process_batch(const std::vector<chord_carrier_request>& carriers) {
        auto body = make_buffer();
        EXPECT_FALSE(marshal_batch(carriers, *body));
        bodies.push_back(body);
        return process(chord_carrier_batch_request{slice(body->data(), body->size())});
    }

    // Declared before the processor that works on it, so that it is destroyed after it.
    memory_kernel kernel;
    std::optional<request_processor<memory_kernel>> processor;
    keep_alive_context context;
    std::vector<shared_buffer> bodies;
};

using chord_pipeline = pipeline;

TEST_F(chord_pipeline, a_carrier_is_executed_and_answered_with_a_reply_that_echoes_sender_and_value) {
    const chord_message answer = process(carrier(150, put_request(request_content)));
    // 16 is the position of chord_carrier_reply in the message variant. ASSERT ends the test here
    // on any other type, before std::get would throw.
    ASSERT_EQ(answer.index(), 16u);
    const auto& reply = std::get<chord_carrier_reply>(answer);
    EXPECT_EQ(reply.sender.id, make_id(1));
    EXPECT_EQ(reply.value, 150u);
    EXPECT_EQ(reply.reply.index(), 2u) << "node_reply_ok";

    // Runs on the same kernel as the put above, so it must find the content stored there.
    const chord_message read = process(carrier(150, network::node_request_get{}));
    const auto& got = std::get<network::node_reply_content>(std::get<chord_carrier_reply>(read).reply);
    EXPECT_EQ(got.content.to_string(), request_content);
    EXPECT_FALSE(context.buffers.empty()) << "the content stays alive with the context";
}

// A write the store has not finished is answered once it has, with the
// store's error when it refused the write; one stored before the kernel
// returns is answered at once. A read never waits.
TEST_F(chord_pipeline, a_write_still_in_the_store_is_answered_once_it_is_stored) {
    const error_code full = make_error_code(boost::system::errc::no_space_on_device);
    // stored is the result the store reports for the write; at_once tells whether it reports it
    // before the kernel returns or only when the test says so.
    struct row {
        error_code stored;
        bool at_once;
    };
    for (const row r : {row{{}, false}, row{full, false}, row{{}, true}, row{full, true}}) {
        {
            // The context is shared by the four rows, so late answers of the previous row are
            // dropped; otherwise the count of one below would not hold for the second row.
            const std::lock_guard<std::mutex> lock(context.mutex);
            context.later.clear();
        }
        // The explicit optional keeps two cases apart: one that holds a success code means stored
        // at once without error, an empty one means the write stays pending.
        kernel.defer_writes(r.at_once ? std::optional<error_code>(r.stored) : std::nullopt);
        chord_message answer = process(carrier(150, network::node_request_update{{}, slice(request_content), 0}));
        if (!r.at_once) {
            // node_reply_none stands for no answer yet; the real one must not exist in the context
            // before the store reports its result.
            ASSERT_TRUE(std::holds_alternative<network::node_reply_none>(answer)) << "answered before stored";
            EXPECT_TRUE(context.answers_given_later().empty());
            // Finishes the newest pending write. The answer is expected in the context as soon as
            // set() returns, as the next line reads it without waiting.
            kernel.deferred_writes().back()->set(r.stored);
            const auto later = context.answers_given_later();
            ASSERT_EQ(later.size(), 1u);
            answer = later.front();
        } else {
            EXPECT_TRUE(context.answers_given_later().empty());
        }
        // Both paths meet here: an answer given late must look the same as one given at once, and
        // a store error travels inside the carrier reply instead of replacing it.
        const auto& reply = std::get<chord_carrier_reply>(answer);
        EXPECT_EQ(reply.value, 150u);
        if (r.stored) {
            EXPECT_EQ(std::get<network::node_reply_error>(reply.reply).error, r.stored);
        } else {
            EXPECT_TRUE(std::holds_alternative<network::node_reply_ok>(reply.reply));
        }
    }
    kernel.defer_writes();
    const chord_message read = process(carrier(150, network::node_request_get{}));
    EXPECT_TRUE(std::holds_alternative<chord_carrier_reply>(read)) << "a read is answered at once";
}

// A carrier with time 0 gets a stamp from the clock, so the first request carries a time no
// earlier than before. A time that is set, 77 in the second, reaches the kernel unchanged.
TEST_F(chord_pipeline, the_kernel_sees_the_owners_time_stamp) {
    const std::uint64_t before = sys::high_resolution_now();
    process(carrier(150, network::node_request_remove{}));
    process(carrier(150, network::node_request_remove{}, 2, 77));
    const auto executed = kernel.executed();
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_GE(executed[0].last_update, before);
    EXPECT_EQ(executed[1].last_update, 77u);
}

// Two kinds of refusal: key 50 lies outside ]100; 200], and a reply is not a request the processor
// can run.
TEST_F(chord_pipeline, refused_requests_never_reach_the_kernel) {
    EXPECT_EQ(process(carrier(50, put_request(request_content))).index(), error_reply_index);
    EXPECT_EQ(process(network::node_reply_ok{}).index(), error_reply_index);
    EXPECT_TRUE(kernel.executed().empty());
}

// All three requests use key 150, which makes the order visible: the first put stores the content,
// the second fails with already_exists, and the read returns the first content, not "again". The
// failure in the middle does not stop the batch.
TEST_F(chord_pipeline, a_batch_runs_every_request_in_order_and_answers_them_all) {
    const chord_message answer =
        process_batch({carrier(150, put_request(request_content)), carrier(150, put_request("again")),
                       carrier(150, network::node_request_get{})});
    ASSERT_EQ(answer.index(), 20u);
    std::vector<chord_carrier_reply> replies;
    ASSERT_FALSE(unmarshal_batch(std::get<chord_carrier_batch_reply>(answer).batch, replies));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].reply.index(), 2u);
    ASSERT_EQ(replies[1].reply.index(), 3u);
    EXPECT_EQ(std::get<network::node_reply_error>(replies[1].reply).error, make_error_code(kernel_error::already_exists));
    EXPECT_EQ(std::get<network::node_reply_content>(replies[2].reply).content.to_string(), request_content);
    EXPECT_EQ(replies[2].value, 150u);
}

// The first request is valid on its own, yet it must not run: the whole batch is checked first,
// and one key out of range (50) refuses it with a single error reply.
TEST_F(chord_pipeline, a_batch_with_a_request_outside_the_range_is_refused_before_anything_runs) {
    const chord_message answer =
        process_batch({carrier(150, put_request(request_content)), carrier(50, put_request(request_content))});
    // get_error_reply() returns null for a message that is no error, so this check has to end the
    // test before the next line dereferences the pointer.
    ASSERT_EQ(answer.index(), error_reply_index);
    EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::wrong_peer));
    EXPECT_TRUE(kernel.executed().empty());
}

TEST_F(chord_pipeline, a_batch_cannot_carry_a_range_request_past_the_neighbour_check) {
    // Range requests carry flag 0x2, so the range check lets them through;
    // the requester must still be a neighbour that may own the range.
    const auto range_carrier = [](const node_info& requester, const interval& range) {
        return chord_carrier_request(requester, make_id(200), carrier_flags::skip_interval_check,
                                     node_message(chord_request_migrate{requester, 0, range}), 1, 0, 0);
    };
    // The predecessor's identifier with a default endpoint: a matching identifier alone must not
    // admit a requester.
    const node_info predecessor_unset{make_id(100), {}};
    struct row {
        const char* name;
        bool invalidate_predecessor;
        chord_carrier_request carrier;
        bool admitted;
    };
    // The order matters, because the rows share one ring: the row that invalidates the predecessor
    // comes last and cannot disturb the others. Its range ]300; 100] begins above its end, so it
    // wraps through zero.
    const std::vector<row> rows = {
        {"the successor for its range", false, range_carrier(at(300, 1300), {make_id(200), make_id(300)}), true},
        {"a stranger", false, range_carrier(at(250, 1250), {make_id(200), make_id(250)}), false},
        {"the predecessor's id at no endpoint", true, range_carrier(predecessor_unset, {make_id(300), make_id(100)}),
         false},
    };
    for (const row& r : rows) {
        if (r.invalidate_predecessor) ring.invalidate_predecessor(predecessor_unset);
        // Compared with a count taken per row instead of with zero, since the admitted request of
        // an earlier row may already be in the list.
        const std::size_t executed_before = kernel.executed().size();
        const chord_message answer = process_batch({r.carrier});
        if (r.admitted) {
            EXPECT_EQ(answer.index(), 20u) << r.name;
            continue;
        }
        ASSERT_EQ(answer.index(), error_reply_index) << r.name;
        EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::wrong_peer)) << r.name;
        EXPECT_EQ(kernel.executed().size(), executed_before) << r.name;
    }
}

TEST_F(chord_pipeline, batches_that_cannot_be_read_are_refused) {
    const std::uint8_t empty_batch[] = {0x00};
    const std::uint8_t huge_count[] = {0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x02};
    auto body = make_buffer();
    // A well-formed body, so that the row which drops its last byte fails for that reason alone.
    ASSERT_FALSE(marshal_batch(std::vector<chord_carrier_request>{carrier(150, put_request(request_content))}, *body));
    struct row {
        const char* name;
        slice batch;
        error_code error;
    };
    // Two errors are told apart: a batch without any request is an invalid argument, one whose
    // bytes end too early is a serialization error.
    const error_code invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    const error_code short_input = make_error_code(serialization_error::unexpected_end);
    const std::vector<row> rows = {
        {"no bytes", slice(), invalid},
        {"no request", slice(empty_batch, sizeof empty_batch), invalid},
        {"a count the bytes cannot hold", slice(huge_count, sizeof huge_count), short_input},
        {"cut in the middle of a request", slice(body->data(), body->size() - 1), short_input},
    };
    for (const row& r : rows) {
        // Rows share their error texts in pairs, so without the clear a message logged for one row
        // would satisfy the check of the next.
        capture.clear();
        const chord_message answer = process(chord_carrier_batch_request{r.batch});
        ASSERT_EQ(answer.index(), error_reply_index) << r.name;
        EXPECT_EQ(*get_error_reply(&answer), r.error) << r.name;
        EXPECT_TRUE(capture.contains(log_level::error,
                                     "could not process batch request in the kernel: " + r.error.message()))
            << r.name;
    }
    EXPECT_TRUE(kernel.executed().empty());
}

// Failures inside the kernel become error replies and do not escape process(): running out of
// memory keeps its own error, while another exception is answered with internal_error and its text
// goes to the log.
TEST_F(chord_pipeline, every_failure_still_gets_one_answer) {
    kernel.inject(memory_kernel::fault::out_of_memory);
    chord_message answer = process(carrier(150, put_request(request_content)));
    EXPECT_EQ(*get_error_reply(&answer), out_of_memory_error());
    kernel.inject(memory_kernel::fault::exception);
    answer = process(carrier(150, put_request(request_content)));
    EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::internal_error));
    EXPECT_TRUE(
        capture.contains(log_level::error, "an error occurred while processing a request: kernel fault"));
}

// One reply with content and one with an error, so that both the value and an error code of the
// kernel's category are seen to survive the encoding.
TEST(chord_batch, bodies_round_trip) {
    const std::string text = "x";
    std::vector<chord_carrier_reply> replies = {
        {at(1, 1), 5, network::node_reply_content{slice(text)}},
        {node_info{}, 0, network::node_reply_error{make_error_code(kernel_error::not_found)}},
    };
    buffer<scalable_allocator> body;
    ASSERT_FALSE(marshal_batch(replies, body));
    std::vector<chord_carrier_reply> read;
    ASSERT_FALSE(unmarshal_batch(slice(body.data(), body.size()), read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].value, 5u);
    EXPECT_EQ(std::get<network::node_reply_content>(read[0].reply).content.to_string(), text);
    EXPECT_EQ(std::get<network::node_reply_error>(read[1].reply).error, make_error_code(kernel_error::not_found));

    // An empty batch can be encoded, as one zero byte. The processor refuses that same body in the
    // test of unreadable batches above.
    buffer<scalable_allocator> empty;
    ASSERT_FALSE(marshal_batch(std::vector<chord_carrier_request>{}, empty));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.data()[0], 0u);
}

}  // namespace
}  // namespace kel::chord
