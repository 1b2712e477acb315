// The kernel gate: which statement each carried request becomes, which
// requests are refused, and which reply each final message gives.
#include "kernel/gate.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

namespace kel::kernel {
namespace {

using network::node_message;

// Builds a carrier whose values differ from one another: sender 7, flags 0x16, generation 2, time
// 5 and second value 9. A header field filled from the wrong one shows up in the checks.
chord::chord_carrier_request carrier_of(node_message request) {
    node_info sender;
    sender.id.w0 = 7;
    return chord::chord_carrier_request(sender, id{1, 2, 3, 4}, 0x16, std::move(request), 2, 5, 9);
}

// One row of the routing table. The index ties the rows to the order of message_variant's
// alternatives, so reordering those means updating the numbers.
struct route {
    const char* request;
    node_message message;
    std::size_t statement;  // message_variant index
};

// Both get and get_with_metadata lead to statement 18, since they share find. A move is left to
// its own test, because a default one has an empty entry and becomes a failure.
TEST(gate_in, every_request_becomes_its_statement_with_the_carriers_header) {
    const route routes[] = {
        {"get", network::node_request_get{2, 3}, 18},
        {"prefix_get", network::node_request_prefix_get{slice("abc", 3)}, 14},
        {"get_next", network::node_request_get_next{}, 17},
        {"get_previous", network::node_request_get_previous{}, 16},
        {"get_with_metadata", network::node_request_get_with_metadata{}, 18},
        {"get_remove", network::node_request_get_remove{}, 6},
        {"get_range", network::node_request_get_range{}, 15},
        {"get_metadata", network::node_request_get_metadata{}, 11},
        {"put", network::node_request_put{slice("a", 2), slice("x", 1), 4}, 10},
        {"update", network::node_request_update{slice("a", 2), slice("x", 1), 4}, 9},
        {"get_update", network::node_request_get_update{slice("x", 1), 4}, 7},
        {"compare_and_swap", network::node_request_compare_and_swap{slice("x", 1), slice("y", 1), 4}, 5},
        {"remove", network::node_request_remove{}, 4},
        {"remove_if", network::node_request_remove_if{slice("y", 1)}, 3},
        {"expires_at", network::node_request_expires_at{4}, 2},
        {"remove_all", network::node_request_remove_all{}, 1},
        {"status", network::node_request_status{}, 0},
        {"migrate", chord::chord_request_migrate{}, 13},
        {"replicate", chord::chord_request_replicate{}, 12},
    };
    for (const route& r : routes) {
        SCOPED_TRACE(r.request);
        // The table's address serves as the context: the gate keeps the pointer without reading
        // it, so any distinct address will do.
        const message_variant m = gate_in(carrier_of(r.message), &routes);
        ASSERT_EQ(m.index(), r.statement);
        const statement_header& h = header_of(m);
        EXPECT_EQ(h.origin.id.w0, 7u);
        EXPECT_EQ(h.context, &routes);
        EXPECT_EQ(h.flags, 0x16u);
        EXPECT_EQ(h.time, 5u);
        EXPECT_EQ(h.request_value, 9u);
        // Takes the statement out of the message and puts it back, which must land on the same
        // alternative.
        EXPECT_EQ(to_message(to_statement(m)).index(), m.index());
    }
}

TEST(gate_in, only_flag_4_past_the_first_generation_makes_a_write_copy) {
    // A client may set 0x4 to be answered without content; only a node's
    // copy of a write it ran comes with a later generation.
    const struct {
        std::uint32_t generation;
        std::uint64_t flags;
        bool write_copy;
    } rows[] = {{2, 0x16, true}, {3, 0x04, true}, {1, 0x16, false}, {2, 0x12, false}};
    // In the last row 0x12 is 0x10 and 0x02, so 0x4 is missing although the generation is 2; in
    // the third the bit is set but the generation is 1.
    for (const auto& r : rows) {
        const chord::chord_carrier_request carrier(node_info{}, id{1, 2, 3, 4}, r.flags,
                                                   network::node_request_put{slice("a", 2), slice("x", 1), 0},
                                                   r.generation, 5, 0);
        EXPECT_EQ(header_of(gate_in(carrier, nullptr)).write_copy, r.write_copy)
            << "generation " << r.generation << ", flags " << r.flags;
    }
}

TEST(gate_in, request_fields_are_copied_into_the_statement) {
    const std::string alias = "alpha";
    // The slice takes in the terminating zero, so the five letters of alpha arrive as six bytes.
    const message_variant m = gate_in(
        carrier_of(network::node_request_put{slice(alias.c_str(), alias.size() + 1), slice("xyz", 3), 44}), nullptr);
    const put& p = std::get<put>(m);
    EXPECT_EQ(p.id, (id{1, 2, 3, 4}));
    EXPECT_EQ(p.alias->size(), 6u);
    // A different address shows that the statement has its own bytes and not a pointer into the
    // request.
    EXPECT_NE(p.alias->data(), reinterpret_cast<const std::uint8_t*>(alias.c_str()));
    EXPECT_EQ(p.content->size(), 3u);
    EXPECT_EQ(p.expiry, 44u);

    const find f = std::get<find>(gate_in(carrier_of(network::node_request_get_with_metadata{}), nullptr));
    EXPECT_TRUE(f.with_metadata);
    EXPECT_EQ(f.offset + f.size, 0u);
}

TEST(gate_in, replies_and_failed_requests_are_refused_with_kernel_4) {
    const std::pair<node_message, const char*> refused[] = {
        {network::node_reply_content{}, "struct kel::network::node_reply_content"},
        {network::node_reply_none{}, "struct kel::network::node_reply_none"},
        {network::node_reply_ok{}, "struct kel::network::node_reply_ok"},
        {network::node_reply_error{}, "struct kel::network::node_reply_error"},
        {network::node_request_failed{}, "struct kel::network::node_request_failed"},
    };
    testing::log_capture log;
    for (const auto& [request, name] : refused) {
        SCOPED_TRACE(name);
        const message_variant m = gate_in(carrier_of(request), nullptr);
        const auto& failed = std::get<statement_failed>(m);
        EXPECT_TRUE(std::holds_alternative<nop>(failed.statement));
        EXPECT_EQ(failed.error, make_error_code(kernel_error::not_implemented));
        EXPECT_TRUE(log.contains(log::log_level::error,
                                 std::string("unexpected request of type ") + name + " at the chord/kernel gate"));
    }
}

TEST(gate_in, move_reads_its_entry_or_fails) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    boost::system::error_code ec;
    network::entry_record entry;
    entry.content = make_buffer(abc, abc + 3, ec);
    // Matches the three content bytes; the time 11 set next is a marker that shows the metadata
    // came through.
    entry.metadata.size = 3;
    entry.metadata.xmin.time = 11;
    buffer<scalable_allocator> wire;
    ASSERT_FALSE(serialization::marshal_entry_record(entry, wire));
    wire.resize(wire.size() + 2);  // bytes after the record are ignored

    const message_variant whole = gate_in(carrier_of(network::node_request_move{slice(wire.data(), wire.size())}), nullptr);
    ASSERT_TRUE(std::holds_alternative<move>(whole));
    EXPECT_EQ(std::get<move>(whole).metadata.xmin.time, 11u);
    EXPECT_EQ(std::get<move>(whole).content->size(), 3u);

    // A default move has an empty entry, which is refused before any parsing, hence the generic
    // error and not a serialization one.
    const message_variant empty = gate_in(carrier_of(network::node_request_move{}), nullptr);
    EXPECT_EQ(std::get<statement_failed>(empty).error,
              boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    // Two bytes cut the record short. Only the category is compared, so the test does not fix
    // which serialization error the reader reports.
    const message_variant truncated =
        gate_in(carrier_of(network::node_request_move{slice(wire.data(), 2)}), nullptr);
    EXPECT_EQ(std::get<statement_failed>(truncated).error.category(), serialization_category());
}

TEST(statements, copies_share_buffers_and_convert_by_type) {
    put p;
    p.content = make_buffer();
    {
        // Copying the statement copies the shared pointer and not the bytes: the count goes to 2
        // while the copy lives and back to 1 when the block ends.
        const message_variant copy = p;
        EXPECT_EQ(p.content.use_count(), 2u);
    }
    EXPECT_EQ(p.content.use_count(), 1u);
    EXPECT_EQ(to_message(statement_variant(find{})).index(), 18u);
    EXPECT_EQ(to_message(statement_variant(status{})).index(), 0u);
    // A default variant holds its first alternative, so nop comes first here while status has
    // index 0 in message_variant. The two number their alternatives differently, and conversion
    // must go by type and not by index.
    EXPECT_TRUE(std::holds_alternative<nop>(statement_variant{}));
    EXPECT_EQ(type_name(statement_variant(find{})), "struct kel::kernel::find");
}

TEST(results_processor, turns_an_unprocessed_statement_into_kernel_4) {
    testing::log_capture log;
    // A nop is a statement, not a result, so it takes the failing path; the done message further
    // down passes through.
    const message_variant m = results_processor(nop{});
    const auto& failed = std::get<statement_failed>(m);
    EXPECT_TRUE(std::holds_alternative<nop>(failed.statement));
    EXPECT_EQ(failed.error, make_error_code(kernel_error::not_implemented));
    EXPECT_TRUE(log.contains(log::log_level::error,
                             "unprocessed message of type struct kel::kernel::nop in the kernel results processor"));
    const message_variant done = results_processor(statement_done{});
    EXPECT_TRUE(std::holds_alternative<statement_done>(done));
}

TEST(gate_out, each_final_message_gives_its_reply) {
    testing::log_capture log;
    boost::system::error_code ec;
    const std::uint8_t ab[] = {'a', 'b'};
    const shared_buffer content = make_buffer(ab, ab + 2, ec);
    // The flag is read from the header of the statement inside the result, so it is set on the
    // find and not on the message.
    find no_content_read;
    no_content_read.header.flags = header_flags::no_content_reply;
    const boost::system::error_code k6 = make_error_code(kernel_error::unexpected_value);

    struct row {
        const char* what;
        message_variant message;
        std::size_t reply;  // node_message index
        boost::system::error_code error;
    };
    // Index 0 is content, 2 is ok and 3 is error. The two rows with the same buffer differ only in
    // the header flag, which turns the reply from 0 into 2.
    const row rows[] = {
        {"done", statement_done{}, 2, {}},
        {"failed", statement_failed{find{}, make_error_code(kernel_error::not_found)}, 3,
         make_error_code(kernel_error::not_found)},
        {"content", statement_content{find{}, content, false}, 0, {}},
        {"content with flag 0x4", statement_content{no_content_read, content, false}, 2, {}},
        {"content without a buffer", statement_content{find{}, nullptr, false}, 3, k6},
        {"a statement", find{}, 3, k6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const gate_reply out = gate_out(r.message);
        ASSERT_EQ(out.reply.index(), r.reply);
        if (r.reply == 3) {
            EXPECT_EQ(std::get<network::node_reply_error>(out.reply).error, r.error);
        }
        if (r.reply == 0) {
            // Both the held pointer and the content's address must match the original, which shows
            // that the reply points into the buffer and copies nothing.
            EXPECT_EQ(out.held, content);
            EXPECT_EQ(std::get<network::node_reply_content>(out.reply).content.data(), content->data());
        }
    }
    // The capture spans the whole loop, so both lines can be looked for once all rows have run.
    EXPECT_TRUE(log.contains(log::log_level::error, "empty result buffers"));
    EXPECT_TRUE(log.contains(log::log_level::error, "unknown message of type struct kel::kernel::find at the kernel gate (out)"));
}

}  // namespace
}  // namespace kel::kernel
