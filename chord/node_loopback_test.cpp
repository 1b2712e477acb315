// A node assembled in the test process: the ring node, a memory kernel, the
// request processor and the network server on a free loopback port, talked
// to over real sockets.
#include "chord/arc.hpp"
#include "network/protocol/batch.hpp"
#include "chord/node_processor.hpp"
#include "chord/testing/loopback_peer.hpp"
#include "chord/testing/memory_kernel.hpp"
#include "core/testing/log_capture.hpp"
#include "network/server/nexus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using network::node_message;
using testing::bytes;
using testing::from_hex;
using testing::loopback_peer;
using testing::memory_kernel;

const std::string loopback_alias = "loopback";
const std::string loopback_content = "the content of an entry";

// The length includes the terminating zero byte, as does the alias slice in put_request. Both must
// cover the same bytes, or the identifier in the carrier would no longer be the one derived from
// the alias being stored.
id alias_id() { return id::from_bytes(loopback_alias.c_str(), loopback_alias.size() + 1); }

// Port 0 lets the operating system pick a free port, so runs side by side do not collide. The port
// actually taken is known only after the server runs, and the fixture reads it back then.
config::configuration node_configuration() {
    config::configuration configuration;
    configuration.local.chord.node_id = id{7, 0, 0, 0};
    configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), 0);
    configuration.local.network.partitions_count = 2;
    configuration.local.network.server_sessions = 8;
    return configuration;
}

// The trailing 42 is the value the answer must bring back, which carried checks. Flags stay 0
// except where a test wants the carrier refused for them.
chord_carrier_request loopback_carrier(node_message request, std::uint64_t flags = 0) {
    return chord_carrier_request({}, alias_id(), flags, std::move(request), 1, 0, 42);
}

// The slices refer to strings of static storage, so the returned request may outlive this call.
node_message put_request() {
    return network::node_request_put{slice(loopback_alias.c_str(), loopback_alias.size() + 1), slice(loopback_content),
                                     0};
}

class loopback_node : public ::testing::Test {
protected:
    loopback_node() {
        // The order matters: node::bind refuses port 0 with an error, so the server has to be
        // listening before the ring can be given its real endpoint. The ring is only bound here,
        // not started.
        EXPECT_FALSE(server.run());
        endpoint = server.listening_endpoint();
        EXPECT_FALSE(ring.bind(endpoint));
    }

    // The carried reply of the answer to a carrier.
    node_message carried(loopback_peer& peer, const chord_carrier_request& request) {
        const chord_message answer = peer.exchange(request);
        EXPECT_EQ(answer.index(), 16u) << message_type_name(answer);
        // ASSERT macros cannot be used in a function that returns a value, so a wrong answer is
        // recorded above and an empty reply returned, before std::get could throw on it.
        if (answer.index() != 16u) return network::node_reply_none{};
        EXPECT_EQ(std::get<chord_carrier_reply>(answer).value, 42u);
        return std::get<chord_carrier_reply>(answer).reply;
    }

    testing::log_capture capture{log::log_level::info};
    // Declaration order is a lifetime rule here: the node keeps a reference to this configuration,
    // the processor is built on ring and kernel, and the server on the processor. Destruction runs
    // in reverse, so the server goes before what it serves from.
    const config::configuration configuration = node_configuration();
    node ring{configuration};
    memory_kernel kernel;
    node_processor<memory_kernel> processor{ring, kernel};
    network::nexus server{configuration.local, processor};
    tcp::endpoint endpoint;
    bytes frame;
};

using chord_loopback_node = loopback_node;

TEST_F(chord_loopback_node, serves_put_get_and_remove) {
    loopback_peer client(endpoint);
    EXPECT_EQ(carried(client, loopback_carrier(put_request())).index(), 2u) << "ok";
    // The get carries no alias of its own; the identifier in the carrier alone selects the entry.
    const node_message got = carried(client, loopback_carrier(network::node_request_get{}));
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<network::node_reply_content>(got).content.to_string(), loopback_content);
    EXPECT_EQ(carried(client, loopback_carrier(network::node_request_remove{})).index(), 2u);
    const node_message missing = carried(client, loopback_carrier(network::node_request_get{}));
    ASSERT_EQ(missing.index(), 3u);
    EXPECT_EQ(std::get<network::node_reply_error>(missing).error, make_error_code(kernel_error::not_found));
}

TEST_F(chord_loopback_node, answers_ring_requests_from_its_state) {
    loopback_peer peer(endpoint);
    const chord_message ping = peer.exchange(chord_request_ping{});
    ASSERT_EQ(ping.index(), 17u);
    EXPECT_EQ(std::get<arc>(ping), ring.get_arc());
    EXPECT_TRUE(is_alone(std::get<arc>(ping))) << "a node alone is its own predecessor and successor";
    // The arc holds the port the server obtained, not the configured port 0.
    EXPECT_EQ(std::get<arc>(ping).self.endpoint, endpoint);

    const chord_message pair = peer.exchange(chord_request_config{});
    ASSERT_EQ(pair.index(), 19u);
    EXPECT_EQ(std::get<config::configuration>(pair).local.chord.node_id, configuration.local.chord.node_id);
}

TEST_F(chord_loopback_node, refusals_go_back_on_the_wire_as_error_replies) {
    node_info previous;
    // Neighbours that leave the alias's identifier outside ]predecessor; self].
    const id self = ring.get_self().id;
    // A lone node is its own predecessor, so any other identifier is accepted. With self at
    // {7,0,0,0} the predecessor becomes {6,0,0,0}, which leaves the node only ]{6,0,0,0};
    // {7,0,0,0}]. The call changes state without a ping, unlike notified_by, so nobody has to
    // listen on port 9.
    ASSERT_TRUE(ring.predecessor_changed(node_info{self - id{1, 0, 0, 0}, tcp::endpoint(make_address("127.0.0.1"), 9)},
                                         previous));
    ASSERT_TRUE(ring.successor_changed(node_info{self + id{1, 0, 0, 0}, tcp::endpoint(make_address("127.0.0.1"), 9)},
                                       previous));
    // Without this the first row would be an ordinary put that succeeds.
    ASSERT_FALSE(ring.serves(alias_id()));

    loopback_peer peer(endpoint);
    struct row {
        const char* name;
        chord_message request;
        const char* payload;  // the answer's tag and fields
    };
    const std::vector<row> rows = {
        {"outside the interval: chord error 2", loopback_carrier(put_request()), "0F 02 06"},
        {"flag 0x1: chord error 6", loopback_carrier(put_request(), 0x1), "0F 06 06"},
        {"a reply sent as a request: chord error 6", network::node_reply_ok{}, "0F 06 06"},
    };
    // All rows share one connection, so each answer also shows that the refusal before it left the
    // connection usable. The raw bytes are compared, which pins the wire form itself.
    for (const row& r : rows) {
        peer.send(r.request);
        ASSERT_FALSE(peer.receive_frame(frame)) << r.name;
        // Version 14 and the payload length come first.
        const bytes payload(frame.begin() + 3, frame.end());
        EXPECT_EQ(testing::to_hex(payload), r.payload) << r.name;
    }
    // The refusals happen before the kernel is reached.
    EXPECT_TRUE(kernel.executed().empty());
    EXPECT_TRUE(capture.contains(log::log_level::error, "unknown message of type kel::network::node_reply_ok received"));
}

TEST_F(chord_loopback_node, runs_a_batch_in_one_exchange) {
    // The second put repeats the first on purpose: its failure must stay in its own reply and not
    // keep the get after it from running.
    std::vector<chord_carrier_request> requests = {loopback_carrier(put_request()), loopback_carrier(put_request()),
                                                   loopback_carrier(network::node_request_get{})};
    buffer<scalable_allocator> body;
    ASSERT_FALSE(marshal_batch(requests, body));
    loopback_peer client(endpoint);
    const chord_message answer = client.exchange(chord_carrier_batch_request{slice(body.data(), body.size())});
    ASSERT_EQ(answer.index(), 20u);
    std::vector<chord_carrier_reply> replies;
    ASSERT_FALSE(unmarshal_batch(std::get<chord_carrier_batch_reply>(answer).batch, replies));
    // The replies are indexed below, in the order of their requests, so the count has to hold
    // first.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].reply.index(), 2u);
    EXPECT_EQ(std::get<network::node_reply_error>(replies[1].reply).error, make_error_code(kernel_error::already_exists));
    EXPECT_EQ(std::get<network::node_reply_content>(replies[2].reply).content.to_string(), loopback_content);

    // A batch holding no request is answered with an error reply, not with an empty batch reply.
    const std::uint8_t no_request[] = {0x00};
    const chord_message empty = client.exchange(chord_carrier_batch_request{slice(no_request, 1)});
    ASSERT_EQ(empty.index(), error_reply_index);
    EXPECT_EQ(*get_error_reply(&empty), boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
}

TEST_F(chord_loopback_node, malformed_frames_keep_the_node_serving) {
    {
        loopback_peer peer(endpoint);
        // A frame whose tag names no alternative is answered with the
        // decoding error, and the connection goes on.
        peer.send_bytes(from_hex("0E 00 01 63"));
        ASSERT_FALSE(peer.receive_frame(frame));
        // The frame sent was version 0E, length 00 01 and the single payload byte 63, the unknown
        // tag. The answer ends in 09 where the chord errors above end in 06.
        EXPECT_EQ(testing::to_hex(bytes(frame.begin() + 3, frame.end())), "0F 03 09");
        // A ping answered on the same connection shows that the reader skipped exactly the bad
        // frame and is still in step with the stream.
        EXPECT_EQ(peer.exchange(chord_request_ping{}).index(), 17u);
        // A carrier cut short.
        peer.send_bytes(from_hex("0E 00 03 00 01 02"));
        // The length prefix matches the three bytes sent, so the frame arrives whole and only
        // decoding its payload fails.
        ASSERT_FALSE(peer.receive_frame(frame));
        EXPECT_EQ(testing::to_hex(bytes(frame.begin() + 3, frame.end())), "0F 02 09");
    }
    {
        // Another protocol version ends that connection only.
        loopback_peer peer(endpoint);
        peer.send_bytes(from_hex("0D 00 01 01"));
        // An error is expected from the receive: no answer frame comes back.
        EXPECT_TRUE(peer.receive_frame(frame));
    }
    // A fresh connection shows that the server still accepts clients, and the successful put that
    // none of the bad frames stored the entry.
    loopback_peer client(endpoint);
    EXPECT_EQ(carried(client, loopback_carrier(put_request())).index(), 2u);
}

}  // namespace
}  // namespace kel::chord
