// A kernel's start abandoned (a stop signal while the node starts) ends at
// its next look, whichever step of the store's opening or loading it is in,
// and leaves the store for the next start as it was.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include "core/testing/log_capture.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <string>

namespace kel::kernel {
namespace {

using testing::alias_bytes;
using testing::count_containing;
using testing::t0;

constexpr int stored_entries = 20;

std::string stored_name(int i) { return "stored/" + std::to_string(i); }

bool answers_content(testing::kernel_harness<persistence::key_value>& node, const std::string& alias) {
    return std::holds_alternative<network::node_reply_content>(
        node.request(alias, network::node_request_get{}, t0));
}

// Abandoned before it begins, the start stops at the open's first look: the
// store is neither counted nor compacted, nor its keys listed.
TEST(abandoned_start, an_abandon_before_the_start_ends_it_before_the_store_is_compacted) {
    testing::log_capture log;
    testing::kernel_harness<persistence::key_value> node;
    for (int i = 0; i < stored_entries; ++i) {
        ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(node.request(
            stored_name(i), network::node_request_put{alias_bytes(stored_name(i)), slice("content", 7), 0}, t0)));
    }
    node.kernel().stop();
    log.clear();

    node.cache().abandon_load();
    EXPECT_EQ(node.kernel().run(), boost::system::error_code(boost::asio::error::operation_aborted));
    const auto abandoned = log.messages();
    EXPECT_EQ(count_containing(abandoned, "the opening of the store in"), 1u);
    EXPECT_EQ(count_containing(abandoned, "compacting database"), 0u);
    EXPECT_EQ(count_containing(abandoned, "layer initialized"), 0u);
    EXPECT_FALSE(node.cache().persistence().is_open());

    // The next start forgets the abandon and finds every entry.
    log.clear();
    ASSERT_FALSE(node.kernel().run());
    EXPECT_EQ(node.cache().persistence().stored_count(), static_cast<std::uint64_t>(stored_entries));
    for (int i = 0; i < stored_entries; ++i) EXPECT_TRUE(answers_content(node, stored_name(i))) << i;
}

}  // namespace
}  // namespace kel::kernel
