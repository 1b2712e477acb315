/*
 * Tests the handle holder and the buffer owner against a fake library that returns preset statuses
 * and content, records the calls and counts open handles and unreturned buffers. The fake's state
 * is shared, so each scenario resets it before it creates a holder.
 */
#include "frontend/daemon_handle.hpp"
#include "frontend/testing/fake_kel_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace {

using kel::testing::fake;

TEST(daemon_handle, keeps_a_handle_only_when_every_step_succeeded) {
    struct connect_case {
        const char* name;
        kel_error_t open_status, set_option_status, connect_status;
        std::vector<std::string> calls;
    };
    // Each row lists the exact calls expected up to the end of connect(): a failed open has
    // nothing to close, while a later failure ends with kel_close. The 1500 is the holder's
    // time-out in milliseconds.
    const std::vector<connect_case> cases = {
        {"success", 0, 0, 0, {"kel_open|0", "kel_set_option|0|1500", "kel_connect|h|7"}},
        {"open fails", kel_e_out_of_memory, 0, 0, {"kel_open|0"}},
        {"option fails", 0, kel_e_invalid_option, 0, {"kel_open|0", "kel_set_option|0|1500", "kel_close"}},
        {"connect fails", 0, 0, kel_e_connection_refused,
         {"kel_open|0", "kel_set_option|0|1500", "kel_connect|h|7", "kel_close"}},
    };
    for (const auto& c : cases) {
        kel::testing::reset_fake();
        fake().open_status = c.open_status;
        fake().set_option_status = c.set_option_status;
        fake().connect_status = c.connect_status;
        {
            daemon_handle holder(std::chrono::milliseconds(1500));
            const kel_error_t status = holder.connect("h", 7);
            // The expected status is that of the first step that fails, in the order open, option,
            // connect.
            EXPECT_EQ(c.open_status ? c.open_status : c.set_option_status ? c.set_option_status : c.connect_status,
                      status)
                << c.name;
            EXPECT_EQ(status == 0, holder.handle() != nullptr) << c.name;
            EXPECT_EQ(c.calls, fake().calls) << c.name;
        }
        // Checked after the scope, because on success the handle is closed only by the holder's
        // destructor.
        EXPECT_EQ(0, fake().open_handles) << c.name;
    }
}

TEST(daemon_handle, reconnecting_closes_the_held_handle_first) {
    kel::testing::reset_fake();
    daemon_handle holder;
    ASSERT_EQ(0, holder.connect("h", 1));
    fake().connect_status = kel_e_connection_refused;
    EXPECT_EQ(kel_e_connection_refused, holder.connect("h", 2));
    EXPECT_EQ(nullptr, holder.handle());
    EXPECT_EQ(0, fake().open_handles);
    // The first connect made calls 0 to 2 (open, option, connect), so call 3 must be the close of
    // the old handle and call 4 the next open.
    EXPECT_EQ("kel_close", fake().calls[3]);
    EXPECT_EQ("kel_open|0", fake().calls[4]);
    // The failed connect left no handle, so both calls find nothing to close.
    holder.close();
    holder.close();
    EXPECT_EQ(0, fake().open_handles);
}

TEST(api_buffer, gives_the_buffer_back_once) {
    kel::testing::reset_fake();
    daemon_handle holder;
    ASSERT_EQ(0, holder.connect("h", 1));
    fake().content = "abc";
    kel_error_t status = -1;
    api_buffer first = holder.get("a", status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(1, fake().live_buffers);
    api_buffer second = std::move(first);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ("abc", second.to_string());
    // The right side is fetched before the assignment frees the old buffer, so two are live for a
    // moment and one afterwards.
    second = holder.get("b", status);
    EXPECT_EQ(1, fake().live_buffers);
    second = api_buffer();
    EXPECT_EQ(0, fake().live_buffers);
}

// A document keeps its buffer, so that an empty text (a lone zero) stays
// apart from a missing buffer, and only a final zero byte is dropped.
TEST(daemon_handle, node_document_keeps_all_but_a_final_zero) {
    struct document_case {
        const char* name;
        std::string content;  // the fake adds the terminating zero
        std::string text;
    };
    // The last row needs the explicit length 3, as a plain literal would end at its first zero.
    // With the fake's own zero the buffer has 4 bytes, and text() must drop just one of them.
    const std::vector<document_case> cases = {
        {"lone zero", "", ""},
        {"json", "{\"a\":1}", "{\"a\":1}"},
        {"two zeros", std::string("{}\0", 3), std::string("{}\0", 3)},
    };
    for (const auto& c : cases) {
        kel::testing::reset_fake();
        {
            // Declared before `document`, so it is destroyed after it and the buffer goes back
            // while the handle is still open.
            daemon_handle holder;
            ASSERT_EQ(0, holder.connect("h", 1));
            fake().content = c.content;
            const kel_remote_node_t node{"n", 2, -1};
            kel_error_t status = -1;
            const api_buffer document = holder.node_document(&kel_node_status, node, status);
            EXPECT_EQ(0, status) << c.name;
            // Holds for the lone zero too: its size is 1, although its text is empty.
            EXPECT_FALSE(document.empty()) << c.name;
            EXPECT_EQ(c.text, document.text()) << c.name;
        }
        EXPECT_EQ(0, fake().live_buffers) << c.name;
    }
    // Bytes without a final zero are kept whole.
    kel::testing::reset_fake();
    daemon_handle holder;
    ASSERT_EQ(0, holder.connect("h", 1));
    fake().content = "{}";
    kel_error_t status = -1;
    EXPECT_EQ("{}", holder.get("a", status).text());
}

}  // namespace
}  // namespace kel
