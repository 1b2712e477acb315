// The tests every exported function makes before doing any work, and the
// handle registry: argument errors come first, then handle errors.
#include "api/kel_api.h"
#include "api/testing/library_environment.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Calls the exported C functions with bad, boundary and stale inputs and compares the returned
// codes and the memory left behind. The fixture gives every test one handle that is open but never
// connected and one already closed. Most single-call checks are rows of a table that runs in order
// against those two handles. The separate tests cover what a return code alone cannot show, such
// as whether a refused call wrote to the caller's memory. No test needs a running node.
struct boundary_case {
    const char* name;
    // Receives both fixture handles; a row names only the one it needs. The lambdas capture the
    // test's locals by reference, so they must run before that test returns.
    std::function<long long(kel_handle_t open, kel_handle_t closed)> call;
    // Wide enough for status codes as well as the unsigned count from kel_multi_connect, which its
    // row casts.
    long long expected;
};

class exports_test : public ::testing::Test {
protected:
    // Both handles are open at the same time before the second is closed. Closing it earlier could
    // let the allocator give its address to the other, and the stale handle would then be a live
    // one.
    void SetUp() override {
        ASSERT_EQ(kel_open(&open_, kel_p_tcp), 0);
        ASSERT_EQ(kel_open(&closed_, kel_p_tcp), 0);
        ASSERT_EQ(kel_close(closed_), 0);
    }
    // Runs even when SetUp stops at a failed assertion. open_ may then still be null, which
    // kel_close answers with 0.
    void TearDown() override { kel_close(open_); }

    kel_handle_t open_ = nullptr;
    // Keeps its old non-null value after the close, so rows using it test the handle lookup and
    // not a null check.
    kel_handle_t closed_ = nullptr;
};

TEST_F(exports_test, boundary_table) {
    const char content[] = "x";
    // Valid outputs for the rows that test something else, so that a 24 can come only from the
    // argument the row names.
    const void* out = nullptr;
    std::size_t size = 0;
    char buffer[16];
    time_t when = 0;
    const char** results = nullptr;
    kel_operation_t operations[2];
    // Zeroed, so its handle and token are null. The copy row still expects 24 and not 31, which
    // shows that the null destination is tested before the source.
    kel_const_iterator_t iterator{};
    kel_remote_node_t node{"127.0.0.1", 1, -1};
    kel_remote_node_t no_port{"127.0.0.1", 0, -1};

    // Rows with two faults fix the order of the tests. A null alias on a closed handle gives 24,
    // not 28, and a reserved alias on the unconnected handle gives 29, not 27. kel_get with "kelx"
    // gives 27, because reading a reserved alias is not refused. A null handle gives 28 from
    // kel_get but 24 from kel_compare_and_swap.
    const std::vector<boundary_case> cases = {
        {"put zero length", [&](auto h, auto) { return kel_put(h, "a", content, 0, 0); }, 24},
        {"put null content", [&](auto h, auto) { return kel_put(h, "a", nullptr, 1, 0); }, 24},
        {"put null alias, closed handle", [&](auto, auto c) { return kel_put(c, nullptr, content, 1, 0); }, 24},
        {"put closed handle", [&](auto, auto c) { return kel_put(c, "a", content, 1, 0); }, 28},
        {"put not connected", [&](auto h, auto) { return kel_put(h, "a", content, 1, 0); }, 27},
        {"put reserved alias", [&](auto h, auto) { return kel_put(h, "kelx", content, 1, 0); }, 29},
        {"put empty alias", [&](auto h, auto) { return kel_put(h, "", content, 1, 0); }, 24},
        {"update zero length", [&](auto h, auto) { return kel_update(h, "a", content, 0, 0); }, 24},
        {"get null handle", [&](auto, auto) { return kel_get(nullptr, "a", buffer, &size); }, 28},
        {"get null buffer", [&](auto h, auto) { return kel_get(h, "a", nullptr, &size); }, 24},
        {"get null size", [&](auto h, auto) { return kel_get(h, "a", buffer, nullptr); }, 24},
        {"get not connected", [&](auto h, auto) { return kel_get(h, "kelx", buffer, &size); }, 27},
        {"get_buffer null out", [&](auto h, auto) { return kel_get_buffer(h, "a", nullptr, &size); }, 24},
        {"get_remove reserved", [&](auto h, auto) { return kel_get_remove(h, "kel", &out, &size); }, 29},
        {"get_buffer_update zero length",
         [&](auto h, auto) { return kel_get_buffer_update(h, "a", content, 0, 0, &out, &size); }, 24},
        {"cas null handle",
         [&](auto, auto) { return kel_compare_and_swap(nullptr, "a", content, 1, content, 1, 0, &out, &size); }, 24},
        {"cas closed handle",
         [&](auto, auto c) { return kel_compare_and_swap(c, "a", content, 1, content, 1, 0, &out, &size); }, 28},
        {"cas zero comparand",
         [&](auto h, auto) { return kel_compare_and_swap(h, "a", content, 1, content, 0, 0, &out, &size); }, 24},
        {"remove null alias", [&](auto h, auto) { return kel_remove(h, nullptr); }, 24},
        {"remove reserved", [&](auto h, auto) { return kel_remove(h, "kelvin"); }, 29},
        {"remove_if zero comparand", [&](auto h, auto) { return kel_remove_if(h, "a", content, 0); }, 24},
        {"expires_at null alias", [&](auto h, auto) { return kel_expires_at(h, nullptr, 0); }, 24},
        {"expires_from_now closed", [&](auto, auto c) { return kel_expires_from_now(c, "a", 5); }, 28},
        {"get_expiry_time null out", [&](auto h, auto) { return kel_get_expiry_time(h, "a", nullptr); }, 24},
        {"get_expiry_time not connected", [&](auto h, auto) { return kel_get_expiry_time(h, "a", &when); }, 27},
        {"connect null host", [&](auto h, auto) { return kel_connect(h, nullptr, 1); }, 24},
        {"connect port 0", [&](auto h, auto) { return kel_connect(h, "127.0.0.1", 0); }, 24},
        {"connect closed handle", [&](auto, auto c) { return kel_connect(c, "127.0.0.1", 1); }, 28},
        {"copy_alloc zero length", [&](auto h, auto) { return kel_copy_alloc_buffer(h, content, 0, &out); }, 24},
        {"copy_alloc closed handle", [&](auto, auto c) { return kel_copy_alloc_buffer(c, content, 1, &out); }, 28},
        {"open null", [&](auto, auto) { return kel_open(nullptr, kel_p_tcp); }, 24},
        {"close null", [&](auto, auto) { return kel_close(nullptr); }, 0},
        {"close closed", [&](auto, auto c) { return kel_close(c); }, 0},
        {"remove_all null handle", [&](auto, auto) { return kel_remove_all(nullptr); }, 28},
        {"prefix_get null count", [&](auto h, auto) { return kel_prefix_get(h, "abc", &results, nullptr); }, 24},
        {"set_option timeout null handle",
         [&](auto, auto) { return kel_set_option(nullptr, kel_o_operation_timeout, 999); }, 28},
        {"set_option timeout", [&](auto h, auto) { return kel_set_option(h, kel_o_operation_timeout, 999); }, 0},
        {"set_option negative timeout",
         [&](auto h, auto) { return kel_set_option(h, kel_o_operation_timeout, -1000); }, 24},
        {"set_option unknown", [&](auto h, auto) { return kel_set_option(h, static_cast<kel_option_t>(2)); }, 6},
        {"set_option null callback",
         [&](auto h, auto) { return kel_set_option(h, kel_o_log_callback, kel_log_callback{}); }, 24},
        {"set_option callback closed",
         [&](auto, auto c) { return kel_set_option(c, kel_o_log_callback, kel_log_callback{}); }, 28},
        {"stop_node port 0", [&](auto h, auto) { return kel_stop_node(h, &no_port, "why"); }, 24},
        {"stop_node null reason", [&](auto h, auto) { return kel_stop_node(h, &node, nullptr); }, 24},
        {"stop_node closed handle", [&](auto, auto c) { return kel_stop_node(c, &node, "why"); }, 28},
        {"node_config null node", [&](auto h, auto) {
             const char* text = nullptr;
             return kel_node_config(h, nullptr, &text, &size);
         }, 24},
        {"run_batch null handle", [&](auto, auto) { return kel_run_batch(nullptr, operations, 2); }, 0},
        {"init_operations zero", [&](auto, auto) { return kel_init_operations(operations, 0); }, 24},
        {"iterator_begin null", [&](auto h, auto) { return kel_iterator_begin(h, nullptr); }, 24},
        {"iterator_next cleared", [&](auto, auto) { return kel_iterator_next(&iterator); }, 31},
        {"iterator_close null", [&](auto, auto) { return kel_iterator_close(nullptr); }, 31},
        {"iterator_copy null copy", [&](auto, auto) { return kel_iterator_copy(&iterator, nullptr); }, 24},
        {"multi_connect zero", [&](auto h, auto) { return static_cast<long long>(kel_multi_connect(h, &node, 0)); },
         0},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name is the only thing that
    // tells which row failed. Rows share open_, so the timeout set to 999 stays in force for the
    // rows below it.
    for (const auto& c : cases) EXPECT_EQ(c.call(open_, closed_), c.expected) << c.name;
}

// A handle must be recognised by its registered address, not by what the memory behind it holds.
TEST_F(exports_test, foreign_memory_with_the_tag_is_not_a_handle) {
    // Only the first word is set; the other 63 are zero. The alignment keeps the address plausible
    // for a real object.
    alignas(16) std::uint32_t fake[64] = {0x4B454C44};
    const auto handle = reinterpret_cast<kel_handle_t>(fake);
    std::size_t size = 1;
    char buffer[1];
    EXPECT_EQ(kel_get(handle, "a", buffer, &size), 28);
    EXPECT_EQ(kel_close(handle), 0);
    // The buffer is on the stack, so treating the fake handle as real here could free memory that
    // was never allocated.
    kel_free_buffer(handle, buffer);
    EXPECT_EQ(fake[0], 0x4B454C44u);
}

// A count of 101 is refused whole and leaves each node's error at -1. A count of 100 is taken, and
// the null handle then marks each of those nodes with 24.
TEST_F(exports_test, multi_connect_bounds) {
    std::vector<kel_remote_node_t> nodes(101, kel_remote_node_t{"127.0.0.1", 1, -1});
    EXPECT_EQ(kel_multi_connect(nullptr, nodes.data(), 101), 0u);
    for (const auto& n : nodes) EXPECT_EQ(n.error, -1);
    EXPECT_EQ(kel_multi_connect(nullptr, nodes.data(), 100), 0u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(nodes[i].error, 24) << i;
    // The node just past the count given must keep its starting value.
    EXPECT_EQ(nodes[100].error, -1);
}

TEST_F(exports_test, error_texts) {
    char text[64];
    EXPECT_STREQ(kel_error(-1, text, sizeof text), "Uninitialized error variable.");
    // Gaps in the code range and negatives other than -1 share one fallback text.
    for (kel_error_t unknown : {13, 34, -2}) {
        EXPECT_STREQ(kel_error(unknown, text, sizeof text), "An unknown error occurred.") << unknown;
    }
    // Ten bytes hold nine characters and the terminating zero, so the text is cut after "The
    // opera".
    char short_text[10];
    EXPECT_STREQ(kel_error(0, short_text, sizeof short_text), "The opera");

    // A null or empty message buffer is left alone.
    EXPECT_EQ(kel_error(0, nullptr, 10), nullptr);
    // Has no terminating zero, hence the memcmp below instead of a string comparison.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(kel_error(0, untouched, 0), untouched);
    EXPECT_EQ(std::memcmp(untouched, "abcd", 4), 0);
}

TEST_F(exports_test, open_refuses_other_protocols_without_writing) {
    // Its own address serves as a recognisable non-null value, so any write by the refused open
    // would show.
    kel_handle_t handle = reinterpret_cast<kel_handle_t>(&handle);
    const kel_handle_t before = handle;
    EXPECT_EQ(kel_open(&handle, static_cast<kel_protocol_t>(1)), 4);
    EXPECT_EQ(handle, before);
    const kel_handle_t tcp = kel_open_tcp();
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(kel_close(tcp), 0);
}

TEST_F(exports_test, records_and_iterators) {
    kel_operation_t operations[3];
    // Filled with a non-zero pattern so that fields the call fails to set cannot pass by happening
    // to be zero.
    std::memset(operations, 0x5a, sizeof operations);
    ASSERT_EQ(kel_init_operations(operations, 3), 0);
    for (const auto& op : operations) {
        EXPECT_EQ(op.type, -1);
        EXPECT_EQ(op.error, -1);
        EXPECT_EQ(op.alias, nullptr);
        EXPECT_EQ(op.result_size, 0u);
    }

    kel_const_iterator_t source{};
    kel_const_iterator_t copy;
    std::memset(&copy, 0x5a, sizeof copy);
    // The source has a null handle, so the copy is refused, but iterator_copy clears the
    // destination before it tests the source. The caller is left with null pointers and size 0 in
    // place of the 0x5a bytes.
    EXPECT_EQ(kel_iterator_copy(&source, &copy), 31);
    EXPECT_EQ(copy.handle, nullptr);
    EXPECT_EQ(copy.token, nullptr);
    EXPECT_EQ(copy.content_size, 0u);
}

TEST_F(exports_test, version) {
    EXPECT_STREQ(kel_version(), "1.2.0");
    // Only a space is required, so the build text may change freely otherwise.
    EXPECT_NE(std::string(kel_build()).find(' '), std::string::npos);
}

}  // namespace
