// Write replication on rings of nodes assembled in process and linked by
// hand: a write reaches its owner and the replication factor's following
// nodes, counted through each node's store; replicas hold the entry as the
// owner does; a batch replicates its writes in order; a successor that is
// down or never answers leaves the owner's answer within the time-out.
#include "api/kel_api.h"
#include "core/alias.hpp"
#include "core/sys/clock.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "kernel/persistence/key_value.hpp"
#include "network/client/client.hpp"
#include "network/protocol/batch.hpp"
#include "tests/node/testing/assembled_node.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using node_type = testing::assembled_node<persistence::key_value>;

// A failed parse is recorded against the alias but does not stop the test, so the caller goes on
// with whatever id came back. The size output is required by the call and dropped here.
id target_of(const std::string& alias) {
    id target;
    std::uint32_t size = 0;
    EXPECT_EQ(alias_to_id(alias.c_str(), size, target), 0) << alias;
    return target;
}

// Byte views of the requests below point into these strings.
slice alias_bytes(const std::string& alias) { return slice(alias.data(), alias.size() + 1); }

chord::chord_carrier_request carrier(const std::string& alias, network::node_message request) {
    return chord::chord_carrier_request(node_info{}, target_of(alias), 0, std::move(request), 1, 0, 0);
}

// The message holds views of both strings, so they must outlive the exchange that sends it; a
// temporary passed here would dangle. The key carries its terminating zero, the content does not.
network::node_message put(const std::string& alias, const std::string& content) {
    return network::make_put_request_variant(alias_bytes(alias), slice(content), 0);
}

// `size` nodes evenly spread over the ring, each with its own store, linked
// to their true neighbours.
class linked_ring {
public:
    linked_ring(std::size_t size, std::uint32_t factor) {
        // For 4 nodes the step is 4611686018427387903 and the ids are 1 to 4 steps. The last is
        // 2^64 - 4, so the product never overflows, and starting at one step keeps id 0 unused. A
        // size of 0 would divide by zero.
        const std::uint64_t step = std::numeric_limits<std::uint64_t>::max() / size;
        for (std::size_t i = 0; i < size; ++i) {
            // Held by pointer because the node needs its configuration to outlive it: the object
            // stays in place when the vector grows.
            auto configuration = std::make_unique<config::configuration>(
                testing::loopback_configuration(directory_.path() / ("db" + std::to_string(i))));
            configuration->local.chord.node_id = id{0, 0, 0, step * (i + 1)};
            configuration->global.depot.replication_factor = factor;
            // The node is built before the pointer is moved away on the next line; the other order
            // would dereference null.
            nodes_.push_back(std::make_unique<node_type>(*configuration));
            configurations_.push_back(std::move(configuration));
        }
        // Linking waits until every node runs, since a neighbour's endpoint is known only once its
        // server listens. A ring of one is left unlinked, or it would become its own neighbour. In
        // a ring of 4, node 0 gets node 3 as predecessor and node 1 as successor; adding the size
        // first keeps the unsigned index from wrapping below zero.
        for (std::size_t i = 0; i < size && size > 1; ++i) {
            chord::node& ring = nodes_[i]->ring();
            ring.set_neighbours(nodes_[(i + size - 1) % size]->ring().get_self());
            ring.set_successor(nodes_[(i + 1) % size]->ring().get_self());
            ring.reset_fingers(ring.get_arc());
        }
    }

    std::size_t size() const { return nodes_.size(); }
    node_type& at(std::size_t i) { return *nodes_[i]; }

    // The node whose interval ]predecessor; self] holds `target`.
    node_type& owner_of(const id& target) {
        for (auto& n : nodes_) {
            if (n->ring().serves(target)) return *n;
        }
        // When no node claims the target, the first one stands in, so that the request still has
        // somewhere to go and the test fails on the answer.
        return *nodes_.front();
    }

    // The nodes whose store holds `target`, with the records they hold.
    std::vector<network::entry_record> copies_of(const id& target) {
        std::vector<network::entry_record> found;
        for (auto& n : nodes_) {
            network::entry_record record;
            bool loaded = false;
            // The call returns an error, so a false result means found. Asking each store
            // directly, rather than over the network, counts real copies. They come in node order,
            // so the front one need not be the owner's.
            if (!n->kernel().entries().find(target, sys::high_resolution_now(), record, loaded)) {
                found.push_back(record);
            }
        }
        return found;
    }

private:
    // Destruction runs upwards from the last member: the nodes stop first, then their
    // configurations go, and the directory is removed once no store is open in it.
    testing::scoped_test_directory directory_;
    std::vector<std::unique_ptr<config::configuration>> configurations_;
    std::vector<std::unique_ptr<node_type>> nodes_;
};

// One request to the node at `endpoint`, on a client of its own.
network::reply_result ask(const tcp::endpoint& endpoint, const chord::chord_message& request) {
    // The loop and connection live for one exchange, so no state carries over between requests.
    // The call blocks until the reply, an error or the 10 second limit.
    boost::asio::io_context loop;
    network::client client(loop, endpoint, std::chrono::seconds(10));
    bool sent = false;
    return client.exchange(request, sent);
}

std::size_t reply_index(const network::reply_result& result) {
    const auto* reply = std::get_if<chord::chord_carrier_reply>(&result.reply);
    // A reply of another kind maps to the largest index, which equals none of the positions the
    // tests expect.
    return reply == nullptr ? std::numeric_limits<std::size_t>::max() : reply->reply.index();
}

// The position of the success reply in the reply variant. The tests also use 0 for content and 3
// for failure, so reordering the alternatives breaks them.
constexpr std::size_t reply_ok = 2;

TEST(node_replication, a_write_reaches_its_owner_and_the_following_nodes_up_to_the_factor) {
    testing::log_capture capture;
    const std::string alias = "replicated", content = "copied along the ring";
    for (std::uint32_t factor = 1; factor <= 5; ++factor) {
        for (std::size_t size = 1; size <= 4; ++size) {
            const std::string name = "factor " + std::to_string(factor) + ", ring of " + std::to_string(size);
            // Lines logged by the previous ring would otherwise satisfy, or spoil, the checks on
            // this one.
            capture.clear();
            linked_ring ring(size, factor);
            const id target = target_of(alias);
            const auto answer = ask(ring.owner_of(target).endpoint(), carrier(alias, put(alias, content)));
            ASSERT_FALSE(answer.error) << name << ": " << answer.error.message();
            EXPECT_EQ(reply_index(answer), reply_ok) << name;
            // Counted right after the answer with no wait, so this also requires the owner to
            // answer only once its replicas are stored. Factor 3 on 2 nodes gives 2 copies; factor
            // 2 on 4 nodes gives 2 as well.
            EXPECT_EQ(ring.copies_of(target).size(), std::min<std::size_t>(factor, size)) << name;

            // With factor 1 there is nothing to replicate, so a single node has no reason to log
            // an abort.
            const bool alone = size == 1 && factor > 1;
            EXPECT_EQ(capture.contains(log::log_level::detailed, "replication aborted as the node is alone"), alone)
                << name;
            // The chain stops at the first generation with no node left for it. In a ring of 2
            // with factor 3 or more, generation 3 would come back to the owner, so that is the
            // number logged whatever the factor.
            const std::string too_small =
                "replication of generation " + std::to_string(size + 1) + " aborted as the ring is too small";
            EXPECT_EQ(capture.contains(log::log_level::warning, too_small), size > 1 && factor > size) << name;
        }
    }
}

TEST(node_replication, a_batch_replicates_its_writes_in_order) {
    linked_ring ring(4, 3);
    const std::string alias = "batched", first = "first", second = "second";
    // All five items name the same alias, so one owner handles them and each outcome depends on
    // the items before it.
    const std::vector<chord::chord_carrier_request> batch = {
        carrier(alias, put(alias, first)), carrier(alias, network::node_request_get{}),
        carrier(alias, network::node_request_remove{}), carrier(alias, put(alias, second)),
        carrier(alias, network::node_request_get{})};
    // The request below only views this buffer, which therefore has to live until the answer is
    // in.
    auto body = make_buffer();
    ASSERT_FALSE(chord::marshal_batch(batch, *body));
    const id target = target_of(alias);
    const auto answer =
        ask(ring.owner_of(target).endpoint(), chord::chord_carrier_batch_request{slice(body->data(), body->size())});
    ASSERT_FALSE(answer.error) << answer.error.message();
    const auto* replies = std::get_if<chord::chord_carrier_batch_reply>(&answer.reply);
    ASSERT_NE(replies, nullptr);
    std::vector<chord::chord_carrier_reply> items;
    ASSERT_FALSE(chord::unmarshal_batch(replies->batch, items));
    ASSERT_EQ(items.size(), batch.size());
    for (const auto& item : items) EXPECT_NE(item.reply.index(), 3u) << "no item failed";

    // Out of order, the second put would find the first entry and fail.
    const auto copies = ring.copies_of(target);
    // Factor 3 on 4 nodes: the owner and two followers, while the fourth node holds nothing.
    ASSERT_EQ(copies.size(), 3u);
    for (const auto& copy : copies) {
        ASSERT_TRUE(copy.content);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.content->data()), copy.content->size()), second);
    }
}

TEST(node_replication, replicas_hold_the_entry_as_the_owner_does_and_serve_the_same_reads) {
    linked_ring ring(4, 3);
    // Long and repetitive on purpose, so that compressing it pays off.
    std::string content;
    while (content.size() < 4000) content += "a content the library compresses " + std::to_string(content.size() % 5);

    kel_handle_t handle = kel_open_tcp();
    ASSERT_NE(handle, nullptr);
    // The handle knows only node 0, whoever owns the alias, so the put also depends on the library
    // or the node finding the owner.
    ASSERT_EQ(kel_connect(handle, "127.0.0.1", ring.at(0).endpoint().port()), 0);
    ASSERT_EQ(kel_put(handle, "compressed", content.data(), content.size(), 0), 0);

    const auto copies = ring.copies_of(target_of("compressed"));
    ASSERT_EQ(copies.size(), 3u);
    for (const auto& copy : copies) {
        EXPECT_TRUE(network::is_compressed(copy.metadata)) << "the compression mark travels with the replica";
        // The owner's record is among the copies, so records that all equal the front one also
        // equal the owner's.
        EXPECT_EQ(copy.metadata.xmin.time, copies.front().metadata.xmin.time) << "the owner's time stamp";
        EXPECT_EQ(copy.metadata.xmin.aux, copies.front().metadata.xmin.aux);
        EXPECT_EQ(copy.metadata.size, copies.front().metadata.size);
    }
    kel_close(handle);

    // A read that the library sends to a copy carries flag 0x2; every node
    // holding one answers the owner's bytes and compression mark, once its
    // predecessor has asked it to keep ]p(3); p1] and the copies arrived.
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // Seen from node i, i + 3 is the node before it and i + 1 the third before it, modulo 4.
        // Node 0 thus keeps ]node 1; node 3], the intervals owned by nodes 2 and 3, which are the
        // two owners that replicate to it with factor 3.
        const node_info p1 = ring.at((i + 3) % 4).ring().get_self();
        const chord::interval kept{ring.at((i + 1) % 4).ring().get_self().id, p1.id};
        ring.at(i).ring().asked_to_replicate(p1, kept);
        ring.at(i).ring().copies_arrived(p1, kept, std::chrono::steady_clock::now());
    }
    const id target = target_of("compressed");
    chord::chord_carrier_request get = carrier("compressed", network::node_request_get{});
    // Without the flag a replica would be asked for a target outside its own interval as if it
    // were the owner.
    get.flags = chord::carrier_flags::skip_interval_check;
    const auto from_owner = ask(ring.owner_of(target).endpoint(), get);
    ASSERT_EQ(reply_index(from_owner), 0u);
    const auto& expected = std::get<chord::chord_carrier_reply>(from_owner.reply);
    EXPECT_TRUE(expected.value & chord::carrier_reply_flags::compressed_content);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto result = ask(ring.at(i).endpoint(), get);
        // The one node without a copy cannot answer with content and is passed over; the count
        // after the loop makes sure that it is the only one.
        if (reply_index(result) != 0u) continue;
        ++answered;
        const auto& reply = std::get<chord::chord_carrier_reply>(result.reply);
        EXPECT_EQ(reply.value, expected.value) << i;
        EXPECT_EQ(std::get<network::node_reply_content>(reply.reply).content.to_string(),
                  std::get<network::node_reply_content>(expected.reply).content.to_string())
            << i;
    }
    EXPECT_EQ(answered, 3u);
}

TEST(node_replication, a_successor_down_or_silent_leaves_the_owners_answer_within_the_time_out) {
    testing::log_capture capture;
    boost::asio::io_context loop;
    // Accepts connections (the system completes them) and never reads.
    tcp::acceptor silent(loop, tcp::endpoint(make_address("127.0.0.1"), 0));
    struct row {
        const char* name;
        tcp::endpoint successor;
        std::string logged;
    };
    // The two rows fail at different steps. Nothing listens on the free port, so the connect is
    // refused at once; the silent acceptor lets the connect succeed, so only the wait for its
    // answer runs out. Hence the different messages and log levels.
    const std::vector<row> rows = {
        {"down", tcp::endpoint(make_address("127.0.0.1"), testing::free_port()),
         "could not replicate request: " + boost::system::error_code(boost::asio::error::connection_refused).message()},
        {"silent", silent.local_endpoint(),
         "replication was unsuccessful for batch request: " +
             boost::system::errc::make_error_code(boost::system::errc::timed_out).message()},
    };
    for (const row& r : rows) {
        capture.clear();
        testing::scoped_test_directory directory;
        config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
        configuration.global.depot.replication_factor = 2;
        // The node's limit equals the client's below, so an owner that spent its full 2 seconds on
        // the silent successor would answer too late and the write would end in an error.
        configuration.local.network.client_timeout = std::chrono::seconds(2);
        node_type owner(configuration);
        owner.ring().set_neighbours(node_info{id{0, 0, 0, 1}, r.successor});

        // The client waits the node's request time-out, and sends its second
        // request on the same connection.
        network::client client(loop, owner.endpoint(), std::chrono::seconds(2));
        bool sent = false;
        const std::string alias = "guarded", content = "kept";
        const auto written = client.exchange(carrier(alias, put(alias, content)), sent);
        ASSERT_FALSE(written.error) << r.name << ": " << written.error.message();
        EXPECT_EQ(reply_index(written), reply_ok) << r.name;
        const auto read = client.exchange(carrier(alias, network::node_request_get{}), sent);
        ASSERT_FALSE(read.error) << r.name << ": the session serves its next request";
        EXPECT_EQ(reply_index(read), 0u) << r.name << ": node_reply_content";
        // The name is a plain character pointer; the string makes this a comparison of text and
        // not of addresses.
        EXPECT_TRUE(
            capture.contains(r.name == std::string("down") ? log::log_level::error : log::log_level::warning, r.logged))
            << r.name;
    }
}

// A write whose successor is down is answered without a pause for a
// second connect, so it holds up no other request of its partition: the
// node has one partition, which serves the ping as well.
TEST(node_replication, a_successor_down_holds_up_no_other_request_of_the_partition) {
    testing::log_capture capture;
    testing::scoped_test_directory directory;
    config::configuration configuration = testing::loopback_configuration(directory.path() / "db");
    configuration.global.depot.replication_factor = 2;
    node_type owner(configuration);
    owner.ring().set_neighbours(
        node_info{id{0, 0, 0, 1}, tcp::endpoint(make_address("127.0.0.1"), testing::free_port())});

    boost::asio::io_context loop;
    network::client writer(loop, owner.endpoint(), std::chrono::seconds(10));
    network::client pinger(loop, owner.endpoint(), std::chrono::seconds(10));
    // Both connections are made beforehand, so that the measured wait holds the ping alone.
    ASSERT_FALSE(writer.connect());
    ASSERT_FALSE(pinger.connect());
    const std::string content = "kept by the owner";
    for (int round = 0; round < 3; ++round) {
        // A new alias each round, because a put on an existing entry fails.
        const std::string alias = "written " + std::to_string(round);
        // Sends without reading the reply, which leaves this thread free to ping while the owner
        // is still busy with the write.
        ASSERT_FALSE(writer.socket().send_message(carrier(alias, put(alias, content)), network::deadline_after(std::chrono::seconds(10))));
        // The write is under way on the partition's thread when the ping comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto sent = std::chrono::steady_clock::now();
        bool was_sent = false;
        const auto pong = pinger.exchange(chord::chord_request_ping{}, was_sent);
        const auto waited = std::chrono::steady_clock::now() - sent;
        ASSERT_FALSE(pong.error) << pong.error.message();
        // The ping leaves about 50 ms after the write, so a pause on the partition of roughly 350
        // ms or more breaks this limit.
        EXPECT_LT(waited, std::chrono::milliseconds(300)) << "round " << round;
        shared_buffer frame;
        // Takes the write's reply off the connection, so the round ends with the write finished
        // and the next round does not read an old frame.
        ASSERT_FALSE(writer.socket().receive_frame(frame, network::deadline_after(std::chrono::seconds(10))));
    }
    // Shows that replication was tried and refused; had it been skipped, the quick pings would
    // prove nothing.
    EXPECT_TRUE(capture.contains(
        log::log_level::error,
        "could not replicate request: " + boost::system::error_code(boost::asio::error::connection_refused).message()));
}

}  // namespace
}  // namespace kel
