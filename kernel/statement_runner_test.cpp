// The statement runner around the statements: its failure paths, the status
// answer, the expiry index and the per-statement statistics.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;

using testing::t0;

// The statement limits of the tests that build an mcp directly: a transient depot, to go with
// persistence::none, and room for 1 << 20 = 1048576 bytes.
config::configuration transient_configuration() {
    config::configuration c;
    c.global.depot.transient = true;
    c.global.limiter.max_bytes = 1 << 20;
    return c;
}

// Its header is the default one, so the statement names no request and carries time 0.
message_variant status_statement() { return status{}; }

// The status callback handed to the kernel throws, so running a status statement is enough to
// raise an exception inside the runner. It must come back as a result instead of leaving
// run_statement. The result holds a nop, not the status that was sent, so a caller can't read the
// header of its statement back from such a failure.
TEST(statement_runner, an_exception_becomes_a_failure_holding_a_nop) {
    struct row {
        const char* what;
        std::function<node_status()> status;
        boost::system::error_code error;
        log::log_level level;
        const char* line;
    };
    // Running out of memory has its own error code and is logged as a panic; another exception
    // becomes internal_error at level error. In both cases the log line ends with the exception's
    // what() text.
    const row rows[] = {
        {"memory exhaustion", []() -> node_status { throw std::bad_alloc(); },
         out_of_memory_error(), log::log_level::panic,
         "memory allocation failed in the kernel: std::bad_alloc"},
        {"any other exception", []() -> node_status { throw std::runtime_error("broken"); },
         make_error_code(kernel_error::internal_error), log::log_level::error, "an error occurred in the kernel: broken"},
    };
    const config::configuration configuration = transient_configuration();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Capture and kernel are built anew for each row, so a line logged for one row can't
        // satisfy the check of the next.
        testing::log_capture log;
        mcp<persistence::none> kernel(configuration, {}, r.status);
        const message_variant out = kernel.run_statement(status_statement());
        // std::get throws when the result is of another type, which fails the test without a
        // separate check.
        const auto& failed = std::get<statement_failed>(out);
        EXPECT_TRUE(std::holds_alternative<nop>(failed.statement));
        EXPECT_EQ(failed.error, r.error);
        EXPECT_TRUE(log.contains(r.level, r.line));
    }
}

TEST(statement_runner, answers_status_and_refuses_nop) {
    testing::log_capture log;
    const config::configuration configuration = transient_configuration();
    mcp<persistence::none> kernel(configuration);
    ASSERT_FALSE(kernel.run());
    const message_variant answered = kernel.run_statement(status_statement());
    const auto& content = std::get<statement_content>(answered);
    EXPECT_TRUE(std::holds_alternative<status>(content.statement));
    EXPECT_GT(content.content->size(), 0u);
    // The status was answered with a content result, yet the overall count is still 0: asking for
    // the statistics doesn't change them.
    EXPECT_EQ(kernel.statistics().snapshot().overall.count, 0u);

    const message_variant refused = kernel.run_statement(nop{});
    EXPECT_EQ(std::get<statement_failed>(refused).error, make_error_code(kernel_error::not_implemented));
    EXPECT_TRUE(log.contains(log::log_level::error,
                             "unprocessed message of type struct kel::kernel::nop in the kernel results processor"));
}

TEST(statement_runner, a_refused_write_keeps_the_indexed_expiry) {
    // At the entry limit, the runner trims indexed entries whose time has
    // come before each statement. A put refused because its entry exists must
    // not take that entry out of the index.
    testing::log_capture log;
    // Room for two entries: the two puts below bring the cache to its limit, which is what makes
    // the runner trim before the statements that follow.
    testing::kernel_harness<persistence::none> node({2, 1 << 20, 0});
    const std::string a = "expiring", b = "lasting";
    // Expiry 0 never expires, so only the other entry can be trimmed.
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(b, network::node_request_put{alias_bytes(b), slice("b", 1), 0}, t0)));
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(a, network::node_request_put{alias_bytes(a), slice("a", 1), t0 + 10}, t0)));
    // At t0 + 1 the entry still has 9 to live, so the put finds it and is refused. Its own expiry
    // of 0 must not replace the indexed t0 + 10.
    ASSERT_TRUE(std::holds_alternative<network::node_reply_error>(
        node.request(a, network::node_request_put{alias_bytes(a), slice("a", 1), 0}, t0 + 1)));
    // The request reads the lasting entry, so the expired one can go only through the trim, not
    // because a lookup touched it. An expiry of t0 + 10 has come at exactly t0 + 10.
    ASSERT_TRUE(std::holds_alternative<network::node_reply_content>(
        node.request(b, network::node_request_get{}, t0 + 10)));
    EXPECT_EQ(node.cache().statistics().entries, 1u);
    EXPECT_TRUE(log.contains(log::log_level::info,
                             "removed 1 expired entries at " + text::format_time_point(t0 + 10)));
}

// The expected change of one record. Rows fill it by position, so {1, 0, 1, 0, 3, 0} reads as one
// outcome, a failure, with 3 bytes in. Evictions are not compared.
struct delta {
    std::uint64_t count, successes, failures, pageins, in_bytes, out_bytes;
};

// Counters only grow, so `after` has to be the later snapshot; swapped arguments would wrap
// around. The evictions of the result are not set.
statement record(const statement& after, const statement& before) {
    statement d;
    d.count = after.count - before.count;
    d.successes = after.successes - before.successes;
    d.failures = after.failures - before.failures;
    d.pageins = after.pageins - before.pageins;
    d.in_bytes = after.in_bytes - before.in_bytes;
    d.out_bytes = after.out_bytes - before.out_bytes;
    return d;
}

void expect_delta(const statement& d, const delta& e) {
    EXPECT_EQ(d.count, e.count);
    EXPECT_EQ(d.successes, e.successes);
    EXPECT_EQ(d.failures, e.failures);
    EXPECT_EQ(d.pageins, e.pageins);
    EXPECT_EQ(d.in_bytes, e.in_bytes);
    EXPECT_EQ(d.out_bytes, e.out_bytes);
}

// The rows share one node and one entry and depend on their order. The first put stores 10 bytes,
// so the second is refused. The comparand of the cas doesn't match, which still counts as a
// success: 2 + 3 = 5 bytes in and the 10 stored bytes out. The entry is therefore unchanged when
// get_remove returns 10 bytes.
TEST(statement_statistics, each_statement_counts_in_its_record_and_the_totals) {
    testing::kernel_harness<persistence::key_value> node;
    const std::string a = "counted";
    struct row {
        const char* what;
        node_message request;
        statement statistics_map::*record;  // null: no per-statement record
        delta own;
        delta overall;
    };
    // A failed put shows where the two records differ: its 3 bytes count in the overall record but
    // not in that of put. Statements with a null record reach the overall counts alone, and status
    // reaches neither.
    const row rows[] = {
        {"put", network::node_request_put{alias_bytes(a), slice("0123456789", 10), 0}, &statistics_map::put,
         {1, 1, 0, 0, 10, 0}, {1, 1, 0, 0, 10, 0}},
        {"failed put", network::node_request_put{alias_bytes(a), slice("abc", 3), 0}, &statistics_map::put,
         {1, 0, 1, 0, 0, 0}, {1, 0, 1, 0, 3, 0}},
        {"find", network::node_request_get{}, &statistics_map::find, {1, 1, 0, 0, 0, 10}, {1, 1, 0, 0, 0, 10}},
        {"cas", network::node_request_compare_and_swap{slice("xy", 2), slice("zzz", 3), 0},
         &statistics_map::compare_and_swap, {1, 1, 0, 0, 5, 10}, {1, 1, 0, 0, 5, 10}},
        {"find_next", network::node_request_get_next{}, nullptr, {}, {1, 0, 1, 0, 0, 0}},
        {"expires_at", network::node_request_expires_at{0}, nullptr, {}, {1, 1, 0, 0, 0, 0}},
        {"status", network::node_request_status{}, nullptr, {}, {0, 0, 0, 0, 0, 0}},
        {"get_remove", network::node_request_get_remove{}, &statistics_map::find_remove, {1, 1, 0, 0, 0, 10},
         {1, 1, 0, 0, 0, 10}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Snapshots around each request isolate its own share, so rows needn't add up what earlier
        // rows counted.
        const statistics_snapshot before = node.kernel().statistics().snapshot();
        node.request(a, r.request, t0);
        const statistics_snapshot after = node.kernel().statistics().snapshot();
        // The member pointer picks the same record out of both snapshots; without one, only the
        // totals are checked.
        if (r.record != nullptr) expect_delta(record(after.operations.*(r.record), before.operations.*(r.record)), r.own);
        expect_delta(record(after.overall, before.overall), r.overall);
    }
}

TEST(statement_statistics, a_page_in_counts_in_find_and_the_totals) {
    testing::kernel_harness<persistence::key_value> node;
    const std::string a = "paged";
    // The flag keeps the content out of memory after the write, so the get below has to load it
    // from the persistence. The put is counted before the first snapshot and stays out of the
    // differences.
    node.request(a, network::node_request_put{alias_bytes(a), slice("abc", 3), 0}, t0, header_flags::not_resident);
    const statistics_snapshot before = node.kernel().statistics().snapshot();
    node.request(a, network::node_request_get{}, t0);
    const statistics_snapshot after = node.kernel().statistics().snapshot();
    expect_delta(record(after.operations.find, before.operations.find), {1, 1, 0, 1, 0, 3});
    expect_delta(record(after.overall, before.overall), {1, 1, 0, 1, 0, 3});
}

}  // namespace
}  // namespace kel::kernel
