// One table of key-value requests and the answers a node gives them, run
// against a node assembled as the daemon assembles it (the kernel on either
// persistence, the ring node, the request processor and the network server
// on a free loopback port) and against the stand-ins that other tests use in
// its place: the memory node of the client tests, and the memory kernel of
// the ring tests behind a real ring node and network server. A stand-in
// that answers otherwise than the node fails here, not silently in the tests
// that trust it. Requests travel in ring messages and come back as carrier
// replies.
#include "network/protocol/batch.hpp"
#include "chord/testing/loopback_peer.hpp"
#include "chord/testing/memory_kernel.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "network/handle/testing/memory_node.hpp"
#include "tests/node/testing/assembled_node.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kel {
namespace {

using boost::asio::ip::tcp;
using chord::chord_carrier_request;
using chord::chord_message;
using network::node_message;
using testing::loopback_peer;

// The node itself, on persistence P.
template <typename P>
struct real_node {
    static constexpr const char* name = P::persistent ? "node_on_leveldb" : "transient_node";

    real_node() {
        configuration.global.depot.transient = !P::persistent;
        node.emplace(configuration);
    }
    tcp::endpoint endpoint() const { return node->endpoint(); }
    static bool serves(const node_message&) { return true; }

    testing::scoped_test_directory directory;
    config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
    std::optional<testing::assembled_node<P>> node;
};

// The memory node of the client tests (network/handle/testing/memory_node.hpp).
struct memory_node_stand_in {
    static constexpr const char* name = "memory_node";

    tcp::endpoint endpoint() { return node.server().endpoint(); }
    static bool serves(const node_message&) { return true; }

    testing::memory_node node;
};

// The memory kernel of the ring tests (chord/testing/memory_kernel.hpp)
// behind the ring node, the request processor and the network server. It
// serves get, put, update, remove and compare-and-swap, and answers kernel
// error 4 to the rest.
struct memory_kernel_stand_in {
    static constexpr const char* name = "memory_kernel";

    memory_kernel_stand_in() {
        EXPECT_FALSE(server.run());
        EXPECT_FALSE(ring.bind(server.listening_endpoint()));
    }
    tcp::endpoint endpoint() const { return server.listening_endpoint(); }
    static bool serves(const node_message& request) {
        return std::holds_alternative<network::node_request_get>(request) ||
               std::holds_alternative<network::node_request_put>(request) ||
               std::holds_alternative<network::node_request_update>(request) ||
               std::holds_alternative<network::node_request_remove>(request) ||
               std::holds_alternative<network::node_request_compare_and_swap>(request);
    }

    const config::configuration configuration = testing::loopback_configuration({});
    chord::node ring{configuration};
    testing::memory_kernel kernel;
    chord::node_processor<testing::memory_kernel> processor{ring, kernel};
    network::nexus server{configuration.local, processor};
};

template <typename Implementation>
class node_answers : public ::testing::Test {
protected:
    static constexpr std::uint64_t value = 42;  // echoed in every carrier reply

    // A write carries the alias of its entry, terminating zero included.
    // REQUIRES: `alias` outlives the exchange.
    static chord_carrier_request carrier(const std::string& alias, node_message request) {
        const slice alias_bytes(alias.c_str(), alias.size() + 1);
        if (auto* put = std::get_if<network::node_request_put>(&request)) put->alias = alias_bytes;
        if (auto* update = std::get_if<network::node_request_update>(&request)) update->alias = alias_bytes;
        return chord_carrier_request({}, id::from_bytes(alias.c_str(), alias.size() + 1), 0, std::move(request), 1,
                                     0, value);
    }

    // The carried reply of the answer to `request` for `alias`.
    static node_message carried(loopback_peer& peer, const std::string& alias, node_message request) {
        const chord_message answer = peer.exchange(carrier(alias, std::move(request)));
        if (answer.index() != 16u) {
            ADD_FAILURE() << alias << ": not a carrier reply: " << chord::message_type_name(answer);
            return network::node_reply_none{};
        }
        EXPECT_EQ(std::get<chord::chord_carrier_reply>(answer).value, value) << alias;
        return std::get<chord::chord_carrier_reply>(answer).reply;
    }

    Implementation node;
};

struct implementation_name {
    template <typename Implementation>
    static std::string GetName(int) {
        return Implementation::name;
    }
};

using implementations =
    ::testing::Types<real_node<persistence::key_value>, real_node<persistence::none>, memory_node_stand_in,
                     memory_kernel_stand_in>;
TYPED_TEST_SUITE(node_answers, implementations, implementation_name);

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

const outcome ok{2, {}, {}};
outcome content(const std::string& bytes) { return {0, bytes, {}}; }
outcome failure(kernel_error e) { return {3, {}, make_error_code(e)}; }
outcome refusal(boost::system::errc::errc_t e) { return {3, {}, boost::system::errc::make_error_code(e)}; }

// Texts the requests point at; they outlive every exchange.
const std::string first = "first content", second = "second content", third = "third content", nothing;
const std::optional<std::string> absent;
const std::uint64_t year_2100 = 4102444800000000;  // microseconds since 1970

// A put or an update of `bytes`; the carrier gives it its alias.
node_message put(const std::string& bytes) { return network::node_request_put{{}, slice(bytes), 0}; }
node_message update(const std::string& bytes) { return network::node_request_update{{}, slice(bytes), 0}; }

// One request on an entry of its own, whose alias names the case: the entry's
// content before (absent: no entry), the answer, and the content after.
struct request_case {
    std::string alias;
    std::optional<std::string> before;
    node_message request;
    outcome answer;
    std::optional<std::string> after;
};

std::vector<request_case> request_cases() {
    using namespace network;
    using boost::system::errc::invalid_argument;
    const auto cas = [](const std::string& replacement, const std::string& comparand) {
        return node_request_compare_and_swap{slice(replacement), slice(comparand), 0};
    };
    return {
        {"put", absent, put(second), ok, second},
        {"put of an existing entry", first, put(second), failure(kernel_error::already_exists), first},
        {"get", first, node_request_get{}, content(first), first},
        {"get of a missing entry", absent, node_request_get{}, failure(kernel_error::not_found), absent},
        {"update", first, update(second), ok, second},
        {"update of a missing entry", absent, update(second), ok, second},
        {"get and update", first, node_request_get_update{slice(second), 0}, content(first), second},
        {"get and update of a missing entry", absent, node_request_get_update{slice(second), 0},
         failure(kernel_error::not_found), absent},
        {"get and update to an empty content", first, node_request_get_update{slice(nothing), 0},
         refusal(invalid_argument), first},
        {"compare-and-swap with an equal comparand", first, cas(second, first), content(first), second},
        {"compare-and-swap with a different comparand", first, cas(second, third), content(first), first},
        {"compare-and-swap of a missing entry", absent, cas(second, first), failure(kernel_error::not_found), absent},
        {"compare-and-swap with an empty comparand", first, cas(second, nothing), refusal(invalid_argument), first},
        {"compare-and-swap to an empty content", first, cas(nothing, first), refusal(invalid_argument), first},
        {"remove", first, node_request_remove{}, ok, absent},
        {"remove of a missing entry", absent, node_request_remove{}, failure(kernel_error::not_found), absent},
        {"remove-if with an equal comparand", first, node_request_remove_if{slice(first)}, ok, absent},
        {"remove-if with a different comparand", first, node_request_remove_if{slice(second)},
         failure(kernel_error::content_mismatch), first},
        {"remove-if of a missing entry", absent, node_request_remove_if{slice(first)},
         failure(kernel_error::not_found), absent},
        {"get and remove", first, node_request_get_remove{}, content(first), absent},
        {"get and remove of a missing entry", absent, node_request_get_remove{}, failure(kernel_error::not_found),
         absent},
        {"expiry", first, node_request_expires_at{year_2100}, ok, first},
        {"expiry of a missing entry", absent, node_request_expires_at{year_2100}, failure(kernel_error::not_found),
         absent},
        {"a content reply as request", absent, node_reply_content{}, failure(kernel_error::not_implemented), absent},
        {"an ok reply as request", absent, node_reply_ok{}, failure(kernel_error::not_implemented), absent},
        {"a failed request", absent, node_request_failed{}, failure(kernel_error::not_implemented), absent},
    };
}

// A stand-in answers a request it does not serve with kernel error 4 and
// leaves the entry as it was.
TYPED_TEST(node_answers, each_request_as_the_node_does) {
    loopback_peer client(this->node.endpoint());
    const auto content_of = [&](const std::string& alias) -> std::optional<std::string> {
        const outcome got = read(this->carried(client, alias, network::node_request_get{}));
        if (got.index == 0) return got.content;
        EXPECT_EQ(got.error, make_error_code(kernel_error::not_found)) << alias;
        return std::nullopt;
    };
    for (const request_case& c : request_cases()) {
        if (c.before) {
            ASSERT_EQ(read(this->carried(client, c.alias, put(*c.before))).index, 2u) << c.alias;
        }
        const bool served = TypeParam::serves(c.request);
        const outcome expected = served ? c.answer : failure(kernel_error::not_implemented);
        const outcome got = read(this->carried(client, c.alias, c.request));
        EXPECT_EQ(got.index, expected.index) << c.alias;
        EXPECT_EQ(got.content, expected.content) << c.alias;
        EXPECT_EQ(got.error, expected.error) << c.alias;
        EXPECT_EQ(content_of(c.alias), served ? c.after : c.before) << c.alias;
    }
}

TYPED_TEST(node_answers, a_batch_runs_its_requests_in_order_in_one_exchange) {
    const std::string alias = "batch";
    const std::vector<chord_carrier_request> requests = {
        this->carrier(alias, put(first)),
        this->carrier(alias, network::node_request_get{}),
        this->carrier(alias, network::node_request_remove{}),
    };
    buffer<scalable_allocator> body;
    ASSERT_FALSE(chord::marshal_batch(requests, body));
    loopback_peer client(this->node.endpoint());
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
