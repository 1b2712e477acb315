// A node assembled as the daemon assembles it, on either persistence: the
// kernel, the ring node, the request processor and the network server on a
// free loopback port. Key-value requests carried in ring messages run on the
// real kernel and come back as carrier replies.
#include "network/protocol/batch.hpp"
#include "chord/testing/loopback_peer.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "tests/node/testing/assembled_node.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kel {
namespace {

using chord::chord_carrier_request;
using chord::chord_message;
using network::node_message;
using testing::loopback_peer;

const std::string alias = "kernel node";
id alias_id() { return id::from_bytes(alias.c_str(), alias.size() + 1); }
slice alias_bytes() { return slice(alias.c_str(), alias.size() + 1); }

// Texts the requests point at; they outlive every exchange.
const std::string first = "first content", second = "second content", third = "third content";

template <typename P>
class kernel_node : public ::testing::Test {
protected:
    kernel_node() {
        configuration.global.depot.transient = std::is_same_v<P, persistence::none>;
        node.emplace(configuration);
    }

    // The carried reply of the answer to `request` for the alias.
    node_message carried(loopback_peer& peer, node_message request) {
        const chord_message answer =
            peer.exchange(chord_carrier_request({}, alias_id(), 0, std::move(request), 1, 0, 5));
        if (answer.index() != 16u) {
            ADD_FAILURE() << "not a carrier reply: " << chord::message_type_name(answer);
            return network::node_reply_none{};
        }
        return std::get<chord::chord_carrier_reply>(answer).reply;
    }

    testing::scoped_test_directory directory;
    config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
    std::optional<testing::assembled_node<P>> node;
};

using flavours = ::testing::Types<persistence::key_value, persistence::none>;
TYPED_TEST_SUITE(kernel_node, flavours);

// What one request answers: ok, a content, or an error code.
struct outcome {
    std::size_t index;  // of the node reply
    std::string content;
    boost::system::error_code error;
};

outcome read(const node_message& reply) {
    if (const auto* c = std::get_if<network::node_reply_content>(&reply)) return {reply.index(), c->content.to_string(), {}};
    if (const auto* e = std::get_if<network::node_reply_error>(&reply)) return {reply.index(), {}, e->error};
    return {reply.index(), {}, {}};
}

TYPED_TEST(kernel_node, serves_every_key_value_request_and_refuses_replies) {
    using network::node_reply_error;
    const auto kernel_code = [](kernel_error e) { return make_error_code(e); };
    struct row {
        const char* name;
        node_message request;
        outcome expected;
    };
    const std::vector<row> rows = {
        {"get of a missing entry", network::node_request_get{}, {3, {}, kernel_code(kernel_error::not_found)}},
        {"put", network::node_request_put{alias_bytes(), slice(first), 0}, {2, {}, {}}},
        {"put of an existing entry", network::node_request_put{alias_bytes(), slice(second), 0},
         {3, {}, kernel_code(kernel_error::already_exists)}},
        {"get", network::node_request_get{}, {0, first, {}}},
        {"update", network::node_request_update{alias_bytes(), slice(second), 0}, {2, {}, {}}},
        {"get after update", network::node_request_get{}, {0, second, {}}},
        {"compare-and-swap that matches", network::node_request_compare_and_swap{slice(third), slice(second), 0},
         {0, second, {}}},
        {"get after compare-and-swap", network::node_request_get{}, {0, third, {}}},
        {"remove", network::node_request_remove{}, {2, {}, {}}},
        {"remove of a missing entry", network::node_request_remove{}, {3, {}, kernel_code(kernel_error::not_found)}},
        {"a content reply as request", network::node_reply_content{}, {3, {}, kernel_code(kernel_error::not_implemented)}},
        {"an ok reply as request", network::node_reply_ok{}, {3, {}, kernel_code(kernel_error::not_implemented)}},
        {"a failed request", network::node_request_failed{}, {3, {}, kernel_code(kernel_error::not_implemented)}},
    };
    loopback_peer client(this->node->endpoint());
    for (const row& r : rows) {
        const outcome got = read(this->carried(client, r.request));
        EXPECT_EQ(got.index, r.expected.index) << r.name;
        EXPECT_EQ(got.content, r.expected.content) << r.name;
        EXPECT_EQ(got.error, r.expected.error) << r.name;
    }
}

TYPED_TEST(kernel_node, runs_a_batch_on_the_kernel_in_one_exchange) {
    const auto carrier = [](node_message request) {
        return chord_carrier_request({}, alias_id(), 0, std::move(request), 1, 0, 0);
    };
    const std::vector<chord_carrier_request> requests = {
        carrier(network::node_request_put{alias_bytes(), slice(first), 0}),
        carrier(network::node_request_get{}),
        carrier(network::node_request_remove{}),
    };
    buffer<scalable_allocator> body;
    ASSERT_FALSE(chord::marshal_batch(requests, body));
    loopback_peer client(this->node->endpoint());
    const chord_message answer =
        client.exchange(chord::chord_carrier_batch_request{slice(body.data(), body.size())});
    ASSERT_EQ(answer.index(), 20u);
    std::vector<chord::chord_carrier_reply> replies;
    ASSERT_FALSE(chord::unmarshal_batch(std::get<chord::chord_carrier_batch_reply>(answer).batch, replies));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].reply.index(), 2u);
    EXPECT_EQ(read(replies[1].reply).content, first);
    EXPECT_EQ(replies[2].reply.index(), 2u);
}

}  // namespace
}  // namespace kel
