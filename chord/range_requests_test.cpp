// The range requests a stable node sends to its neighbours, and the reading
// of a peer's metadata answers.
#include "chord/node.hpp"
#include "chord/peer_queries.hpp"
#include "chord/testing/ids.hpp"
#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "network/protocol/batch.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

using testing::top_id;
using testing::top_node;

// Records every request and answers each with a carrier reply: `answer`
// of the carrier request, or of an empty one for a range request.
class range_recording_transport final : public peer_transport {
public:
    // `type` is the index of the alternative within the chord_message variant. A batch is recorded
    // as one entry, however many carriers it holds.
    struct sent {
        std::uint16_t port;
        std::size_t type;
    };
    std::vector<sent> requests;
    std::map<std::uint16_t, node_info> predecessors;  // each peer's answer to "your predecessor"
    std::map<std::uint16_t, arc> arcs;                // each peer's answer to a ping
    std::vector<interval> replicated;                 // the ranges of replication requests
    // A test may replace this to refuse or to return content. An answer with bytes must put their
    // buffer into the second argument, because the reply holds only a view of them.
    std::function<network::node_message(const chord_carrier_request&, shared_buffer&)> answer =
        [](const chord_carrier_request&, shared_buffer&) { return network::node_message(network::node_reply_ok{}); };

    // A predecessor question or a ping is answered from the maps only when the peer's port is in
    // them; otherwise it falls through to the last branch and gets a carrier reply, which holds
    // neither a node nor an arc. A test must therefore fill the maps for each peer that a walk is
    // to pass.
    network::reply_result exchange(const tcp::endpoint& peer, const chord_message& request, const stop_signal&,
                                   std::chrono::milliseconds) override {
        // Recorded before any answer is chosen, so that refused requests count as well and the
        // order is that of sending.
        requests.push_back({peer.port(), request.index()});
        network::reply_result result;
        if (std::holds_alternative<chord_request_get_predecessor>(request) && predecessors.count(peer.port()) != 0) {
            result.reply = predecessors.at(peer.port());
            return result;
        }
        if (std::holds_alternative<chord_request_ping>(request) && arcs.count(peer.port()) != 0) {
            result.reply = arcs.at(peer.port());
            return result;
        }
        if (const auto* replicate = std::get_if<chord_request_replicate>(&request)) replicated.push_back(replicate->range);
        if (const auto* carrier = std::get_if<chord_carrier_request>(&request)) {
            // The answer writes its buffer straight into result.frame, which travels with the
            // reply and keeps the viewed bytes alive for the caller.
            result.reply = chord_carrier_reply{carrier->sender, 0, answer(*carrier, result.frame)};
        } else if (const auto* batch = std::get_if<chord_carrier_batch_request>(&request)) {
            result.reply = answer_batch(*batch, result.frame);
        } else {
            // A range request, answered as the peer's kernel answers it.
            result.reply = chord_carrier_reply{{}, 0, answer(chord_carrier_request{}, result.frame)};
        }
        return result;
    }
    void forget(const tcp::endpoint&) override {}
    boost::system::error_code send_async(const tcp::endpoint&, network::forwarded_request) override {
        return make_error_code(chord_error::not_implemented);
    }

private:
    // Each carrier of the batch answered as a single one would be.
    chord_message answer_batch(const chord_carrier_batch_request& batch, shared_buffer& frame) {
        // The carriers are unpacked, answered one by one in order, and the replies packed again
        // into one buffer. The order matters: the asker matches replies to its requests by
        // position.
        std::vector<chord_carrier_request> carriers;
        EXPECT_FALSE(unmarshal_batch(batch.batch, carriers));
        // One buffer per carrier: the replies only view their bytes, so each buffer must live
        // until marshal_batch has written them all into `frame`. A single shared buffer would be
        // replaced by the next answer.
        std::vector<shared_buffer> held(carriers.size());
        std::vector<chord_carrier_reply> replies;
        for (std::size_t i = 0; i < carriers.size(); ++i) {
            replies.push_back({carriers[i].sender, 0, answer(carriers[i], held[i])});
        }
        frame = make_buffer();
        EXPECT_FALSE(marshal_batch(replies, *frame));
        // The view points into the caller's frame and not into `held`, which ends with this
        // function.
        return chord_carrier_batch_reply{slice(frame->data(), frame->size())};
    }
};

// One shape of the ring around node 200, with the ports expected to be asked, in order of sending.
// An empty list means that the request succeeds without sending anything.
struct range_request_case {
    const char* name;
    std::vector<node_info> arc_members;  // predecessor, successor; empty: alone
    std::uint32_t replication_factor;
    std::vector<std::uint16_t> migration_ports;
    std::vector<std::uint16_t> replication_ports;
};

std::vector<std::uint16_t> ports_of(const std::vector<range_recording_transport::sent>& requests) {
    std::vector<std::uint16_t> ports;
    for (const auto& r : requests) ports.push_back(r.port);
    return ports;
}

// Node 200 listens on port 1200. With a factor of 2 the replication walk needs one predecessor,
// which the arc already gives, so no predecessor question appears among the recorded ports. When
// both neighbours are node 100, migration compares their ids and asks port 1100 once.
TEST(range_requests, each_neighbour_is_asked_once) {
    const std::vector<range_request_case> cases{
        {"predecessor and successor differ", {top_node(100, 1100), top_node(300, 1300)}, 2, {1100, 1300}, {1300}},
        {"predecessor and successor are one node", {top_node(100, 1100), top_node(100, 1100)}, 2, {1100}, {1100}},
        {"a replication factor of 1 asks no replica", {top_node(100, 1100), top_node(300, 1300)}, 1, {1100, 1300}, {}},
        {"alone on the ring", {}, 2, {}, {}},
    };
    for (const auto& c : cases) {
        config::configuration configuration;
        configuration.local.chord.node_id = top_id(200);
        configuration.global.depot.replication_factor = c.replication_factor;
        node ring(configuration);
        range_recording_transport transport;
        ring.set_transport(transport);
        ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 1200)));
        // Without members the arc stays as bind left it, with the node as its own neighbour, and
        // both requests return success early.
        if (!c.arc_members.empty()) {
            ring.set_neighbours(c.arc_members[0]);
            ring.set_successor(c.arc_members[1]);
        }
        EXPECT_FALSE(ring.request_range_migration()) << c.name;
        EXPECT_EQ(ports_of(transport.requests), c.migration_ports) << c.name;
        // Cleared so that the replication ports are compared without those of the migration.
        transport.requests.clear();
        EXPECT_FALSE(ring.request_successor_replication()) << c.name;
        EXPECT_EQ(ports_of(transport.requests), c.replication_ports) << c.name;
    }
}

TEST(range_requests, an_invalid_arc_or_a_refusal_fails_the_request) {
    config::configuration configuration;
    configuration.local.chord.node_id = top_id(200);
    configuration.global.depot.replication_factor = 2;
    node ring(configuration);
    range_recording_transport transport;
    ring.set_transport(transport);
    // Before bind the arc is not valid, so both requests fail before they send. The recorded list
    // is therefore still empty when the ports are compared below.
    EXPECT_EQ(ring.request_range_migration(), make_error_code(chord_error::ring_unstable));
    EXPECT_EQ(ring.request_successor_replication(), make_error_code(chord_error::ring_unstable));

    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 1200)));
    ring.set_neighbours(top_node(100, 1100));
    ring.set_successor(top_node(300, 1300));
    const auto busy = make_error_code(boost::system::errc::device_or_resource_busy);
    // The refusal comes inside a carrier reply, not as an exchange error, so it reaches the caller
    // through check_ok_reply.
    transport.answer = [&](const chord_carrier_request&, shared_buffer&) {
        return network::node_message(network::node_reply_error{busy});
    };
    EXPECT_EQ(ring.request_range_migration(), busy);
    EXPECT_EQ(ports_of(transport.requests), (std::vector<std::uint16_t>{1100, 1300}))
        << "a refusal by the predecessor does not keep the successor from being asked";
}

// With factor 3 the successor replicates the ranges of the node and of its
// predecessor, and the node hands over what lies beyond its third
// predecessor once that one names the second as its successor.
TEST(range_requests, the_chain_of_holders_follows_the_predecessors) {
    config::configuration configuration;
    configuration.local.chord.node_id = top_id(200);
    configuration.global.depot.replication_factor = 3;
    node ring(configuration);
    range_recording_transport transport;
    ring.set_transport(transport);
    std::vector<interval> handed_over;
    // hand_over_strays returns the sink's result as its own, and reaches the sink only after the
    // walk and the ping have both succeeded.
    ring.set_hand_over_sink([&](const node_info& self, const interval& strays) {
        EXPECT_EQ(self.id, top_id(200));
        handed_over.push_back(strays);
        return boost::system::error_code();
    });
    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 1200)));
    ring.set_neighbours(top_node(150, 1150));
    ring.set_successor(top_node(300, 1300));
    // The arc gives 150 as the nearest predecessor; these two answers lead the walk on to 100 and
    // then to 50.
    transport.predecessors[1150] = top_node(100, 1100);
    transport.predecessors[1100] = top_node(50, 1050);
    // The farthest node's answer to the ping: hand_over_strays compares its successor, 100, with
    // the node the walk found just before it.
    arc third;
    third.predecessor = top_node(10, 1010);
    third.self = top_node(50, 1050);
    third.successor = top_node(100, 1100);
    transport.arcs[1050] = third;

    // The walk takes factor - 1 = 2 predecessors, 150 and 100, so the successor is asked for ]100;
    // 200].
    EXPECT_FALSE(ring.request_successor_replication());
    ASSERT_EQ(transport.replicated.size(), 1u);
    EXPECT_EQ(transport.replicated[0].begin, top_id(100));
    EXPECT_EQ(transport.replicated[0].end, top_id(200));

    // This walk takes all 3 predecessors, down to 50. The node's chain is ]50; 200], and the
    // strays are the rest of the ring, ]200; 50], which wraps past zero.
    EXPECT_FALSE(ring.hand_over_strays());
    ASSERT_EQ(handed_over.size(), 1u);
    EXPECT_EQ(handed_over[0].begin, top_id(200));
    EXPECT_EQ(handed_over[0].end, top_id(50));

    // A hand-over that found the owner of some key unsettled keeps the
    // passes short until a hand-over settles them all.
    ring.strays_handed_over(false);
    EXPECT_TRUE(ring.strays_unsettled());
    // The third predecessor does not see the second as its successor yet.
    third.successor = top_node(70, 1070);
    // The map holds a copy, so the changed arc must be stored again before the ping can report it.
    transport.arcs[1050] = third;
    // The ping now reports 70 where the walk found 100, so the call ends before the sink and
    // leaves the flag raised.
    EXPECT_EQ(ring.hand_over_strays(), make_error_code(chord_error::ring_unstable));
    EXPECT_TRUE(ring.strays_unsettled());
    // The walk comes back to the node: on a ring of at most three nodes
    // every node holds everything, and no stray waits.
    transport.predecessors[1100] = top_node(200, 1200);
    // Node 100 now names 200 as its predecessor, so the walk stops with two nodes, fewer than the
    // factor of 3. The flag is cleared and the sink is not called, which is why the count below is
    // still 1.
    EXPECT_FALSE(ring.hand_over_strays());
    EXPECT_EQ(handed_over.size(), 1u);
    EXPECT_FALSE(ring.strays_unsettled());
    // The flag goes up from clear here, the one transition that also requests a stabilization; the
    // next call takes it down again.
    ring.strays_handed_over(false);
    ring.strays_handed_over(true);
    EXPECT_FALSE(ring.strays_unsettled());
}

// Four keys travel in one batch, and each shows one outcome. Key 1 is "not found" and lands in
// neither set, key 2 is described, key 3 carries an extra byte and is undescribed, and key 4 is
// undescribed only because the walk ended at key 3, although its own answer was readable.
TEST(peer_queries, metadata_answers_not_found_unreadable_and_trailing_bytes) {
    config::configuration configuration;
    node ring(configuration);
    range_recording_transport transport;
    ring.set_transport(transport);
    testing::log_capture log;
    const std::vector<id> keys{top_id(1), top_id(2), top_id(3), top_id(4)};
    // The return type is spelled out because the branches return different reply types, which a
    // deduced one would not allow.
    transport.answer = [&](const chord_carrier_request& carrier, shared_buffer& frame) -> network::node_message {
        if (carrier.target == top_id(1)) return network::node_reply_error{make_error_code(kernel_error::not_found)};
        network::entry_metadata metadata;
        metadata.xmin.time = 5;
        // A fresh buffer for each answer; the content reply below views it, so it is handed out
        // through `frame`.
        frame = make_buffer();
        EXPECT_FALSE(serialization::marshal_entry_metadata(metadata, *frame));
        if (carrier.target == top_id(3)) {
            // The metadata stays whole and one byte follows it, so the reader fails on what is
            // left over and not on the record itself.
            EXPECT_FALSE(frame->resize(frame->size() + 1));  // one byte too many
        }
        return network::node_reply_content{slice(frame->data(), frame->size())};
    };
    const peer_metadata answer = query_remote_metadata(ring, top_node(9, 9), keys, 0);
    EXPECT_EQ(answer.described.size(), 1u);
    EXPECT_EQ(answer.described.count(top_id(2)), 1u);
    EXPECT_EQ(answer.undescribed, (std::set<id>{top_id(3), top_id(4)})) << "the walk stops at the trailing byte";
    // The message names key 3 and the number of bytes left, so it also shows which answer ended
    // the walk.
    EXPECT_TRUE(log.contains(log::log_level::error,
                             "1 spurious bytes found while getting remote metadata for " + top_id(3).to_string()));
    // Four keys are far below keys_per_metadata_batch, 256, so one exchange carries them all.
    EXPECT_EQ(transport.requests.size(), 1u) << "one batch for the four keys";
}

}  // namespace
}  // namespace kel::chord
