// A write's copy from the node before this one in the chain: that node ran
// the write, so the copy takes its version here over an older one this node
// still holds (it came back on an old store, or missed a copy). A put's copy
// refused there as "already exists" left the old version in place, and a
// stopping owner answers its client with its copy's failure.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include <gtest/gtest.h>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;
using testing::t0;

constexpr std::uint64_t second = 1'000'000;

template <typename P>
class write_copy_test : public ::testing::Test {};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(write_copy_test, flavours);

TYPED_TEST(write_copy_test, takes_the_place_of_an_older_version) {
    struct row {
        const char* what;
        bool held;  // the node holds an older version
        bool put;   // the copy is a put's, else an update's
    };
    const std::string alias = "copied";
    const std::string held_content = "held";
    const std::string copied_content = "copy";
    const row rows[] = {
        {"a put's copy over nothing", false, true},
        {"a put's copy over an older version", true, true},
        {"an update's copy over an older version", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testing::kernel_harness<TypeParam> node;
        if (r.held) {
            const node_message held =
                node.request(alias, network::node_request_put{alias_bytes(alias), slice(held_content), 0}, t0);
            ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(held));
        }
        const slice content(copied_content);
        const std::uint64_t copied_at = t0 + 10 * second;
        const node_message copy =
            r.put ? node.write_copy(alias, network::node_request_put{alias_bytes(alias), content, 0}, copied_at)
                  : node.write_copy(alias, network::node_request_update{alias_bytes(alias), content, 0}, copied_at);
        EXPECT_TRUE(std::holds_alternative<network::node_reply_ok>(copy)) << "the node before ran the write";
        std::string read;
        node.request(alias, network::node_request_get{}, copied_at + second, 0, &read);
        EXPECT_EQ(read, copied_content);
    }
}

}  // namespace
}  // namespace kel::kernel
