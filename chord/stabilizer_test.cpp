// The stabilizer's interval and back-off, the check that a neighbour came
// back, and a node that waits neither on a stop nor on a request under way
// for a peer that never answers.
#include "chord/node.hpp"
#include "chord/peer_queries.hpp"
#include "chord/stabilizer.hpp"
#include "chord/testing/ids.hpp"
#include "chord/testing/in_process_ring.hpp"
#include "core/endpoint.hpp"
#include "core/testing/log_capture.hpp"
#include "network/client/testing/scripted_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::milliseconds;
using testing::top_id;

TEST(chord_stabilizer, interval_grows_by_thirty_percent_up_to_five_minutes_and_resets_on_change) {
    const std::int64_t expected_start[] = {1000, 1300, 1690, 2197, 2856, 3712, 4825, 6272, 8153};
    milliseconds interval = min_stabilization_interval;
    for (const auto expected : expected_start) {
        EXPECT_EQ(interval.count(), expected);
        interval = next_stabilization_interval(interval, false);
    }
    int unchanged_passes = static_cast<int>(std::size(expected_start));
    while (interval < max_stabilization_interval) {
        interval = next_stabilization_interval(interval, false);
        ++unchanged_passes;
    }
    EXPECT_EQ(unchanged_passes, 22);
    EXPECT_EQ(next_stabilization_interval(interval, false), max_stabilization_interval);
    EXPECT_EQ(next_stabilization_interval(interval, true), min_stabilization_interval);
    EXPECT_EQ(next_stabilization_interval(milliseconds(4825), true), min_stabilization_interval);
}

TEST(chord_stabilizer, back_off_is_two_to_eight_whole_seconds) {
    std::mt19937 engine(1);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 500; ++i) seen.insert(stabilization_back_off(engine).count());
    EXPECT_EQ(seen, (std::set<std::int64_t>{2, 3, 4, 5, 6, 7, 8}));
}

// A pass request (a refused client request, a failed exchange) ends the
// wait but keeps a settled ring's long interval: only a changed arc
// shortens it.
TEST(chord_stabilizer, a_pass_request_ends_the_wait_without_shortening_the_interval) {
    const auto wait = std::make_shared<stabilizer_wait>();
    wait->running = true;
    wait->interval = max_stabilization_interval;
    const pass_request request(wait);
    request();
    EXPECT_TRUE(wait->pass_requested);
    EXPECT_EQ(wait->interval, max_stabilization_interval);
}

// The came-back check, on four nodes a < b < c < d linked to their true
// neighbours.
class chord_came_back : public ::testing::Test {
protected:
    chord_came_back() { ring.link_correctly(); }

    testing::in_process_ring ring;
    node& a = ring.add(id{0, 0, 0, 1});
    node& b = ring.add(id{0, 0, 0, 2});
    node& c = ring.add(id{0, 0, 0, 3});
    node& d = ring.add(id{0, 0, 0, 4});
};

// The closest neighbour seen in a slot is remembered; once a farther one
// stands in its place, the remembered one is pinged.
TEST_F(chord_came_back, a_closer_neighbour_that_answers_again_is_reported_back) {
    for (const bool predecessor_slot : {false, true}) {
        // a's successor b and predecessor d are the closest in their slots.
        arc remembered;
        EXPECT_FALSE(check_if_back(a, a.get_arc(), remembered, predecessor_slot));
        const node_info closest = predecessor_slot ? d.get_self() : b.get_self();
        EXPECT_EQ((predecessor_slot ? remembered.predecessor : remembered.successor).id, closest.id);

        // The slot now holds c, farther away: the remembered node is asked.
        arc farther = a.get_arc();
        (predecessor_slot ? farther.predecessor : farther.successor) = c.get_self();
        EXPECT_TRUE(check_if_back(a, farther, remembered, predecessor_slot)) << predecessor_slot;
        ring.transport.detach(closest.endpoint);
        EXPECT_FALSE(check_if_back(a, farther, remembered, predecessor_slot)) << predecessor_slot;
        ring.transport.attach(predecessor_slot ? d : b);
    }
}

// A successor that answers again is taken back only once the successor that
// stood in for it names it as its predecessor: until then that one still
// answers replica reads of this node's range, and writes copied only to the
// returned node would leave its copies behind. A stand-in that does not
// answer is no reason to wait.
TEST_F(chord_came_back, a_returned_successor_is_taken_back_once_the_stand_in_has_adopted_it) {
    arc remembered;
    ASSERT_FALSE(check_if_back(a, a.get_arc(), remembered, false));
    arc stood_in = a.get_arc();
    stood_in.successor = c.get_self();
    const auto c_stands_in = [&] {
        c.set_neighbours(a.get_self());
        c.set_successor(d.get_self());
    };

    // b is back, but c still names a as its predecessor.
    c_stands_in();
    EXPECT_FALSE(check_if_back(a, stood_in, remembered, false));

    node_info previous;
    ASSERT_TRUE(c.predecessor_changed(b.get_self(), previous));
    EXPECT_TRUE(check_if_back(a, stood_in, remembered, false));

    c_stands_in();
    ring.transport.detach(c.get_self().endpoint);
    EXPECT_TRUE(check_if_back(a, stood_in, remembered, false));
}

// A peer that accepts connections (in the listen backlog) and never reads
// or answers: a request to it waits for the client's time-out.
class silent_peer {
public:
    silent_peer() : acceptor_(loop_, tcp::endpoint(make_address("127.0.0.1"), 0)) {}
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
    boost::asio::io_context loop_;
    tcp::acceptor acceptor_;
};

TEST(chord_stabilizer, node_stops_promptly_while_a_pass_waits_on_a_peer_that_never_answers) {
    testing::log_capture log;
    silent_peer peer;
    network::clients_broker broker(std::chrono::seconds(60));
    ASSERT_FALSE(broker.run());

    config::configuration configuration;
    configuration.local.chord.node_id = id{0, 0, 0, 1};
    configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), 2836);
    node ring(configuration);
    ring.set_clients_broker(broker);
    ASSERT_FALSE(ring.run());
    ring.set_neighbours(node_info{id{0, 0, 0, 2}, peer.endpoint()});

    // The first pass starts after one second and asks the silent peer.
    const std::string asking = "stabilization: requesting our successor's (" +
                               network::endpoint_to_string(peer.endpoint()) + ") predecessor";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains(log::log_level::detailed, asking) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(log.contains(log::log_level::detailed, asking));

    // Without cancellation the stop would wait for the 60-second time-out.
    auto stopped = std::async(std::launch::async, [&] { ring.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ring.is_running());
    broker.stop();
}

// A pull's listing was under way when the peer froze; the node's next ring
// question to it fails. The listing then ends within the short probe of a
// silent peer: waiting out the client's time-out kept the node's own
// arrival, queued behind that pull, waiting for as long as the freeze.
// A session thread waits on a peer only for one-step questions: about one
// entry, a listing of one key included; a listing of a range takes as long
// as it needs.
TEST(chord_exchange, only_ring_questions_and_questions_about_one_entry_have_the_one_step_limit) {
    const id key = top_id(40);
    const auto carried = [&](network::node_message request) {
        return chord_message(chord_carrier_request(node_info{}, key, 0, std::move(request), 1, 0, 0));
    };
    const std::chrono::milliseconds none{0};
    EXPECT_EQ(request_time_limit(chord_request_ping{}), ring_question_time_limit);
    EXPECT_EQ(request_time_limit(carried(network::node_request_get_metadata{})), ring_question_time_limit);
    EXPECT_EQ(request_time_limit(carried(network::node_request_get_with_metadata{})), ring_question_time_limit);
    EXPECT_EQ(request_time_limit(carried(network::node_request_get_range{listing_of(key)})), ring_question_time_limit);
    EXPECT_EQ(request_time_limit(carried(network::node_request_get_range{interval{top_id(10), key}})), none);
    EXPECT_EQ(request_time_limit(carried(network::node_request_get_range{interval{key, key}})), none) << "the whole ring";
    EXPECT_EQ(request_time_limit(carried(network::node_request_get{})), none);
}

TEST(chord_exchange, a_request_under_way_ends_soon_once_a_ring_question_finds_its_peer_silent) {
    testing::log_capture log;
    testing::scripted_peer frozen(testing::scripted_peer::script::silent);
    const node_info peer{id{0, 0, 0, 2}, frozen.endpoint()};
    network::clients_broker broker(std::chrono::seconds(60));
    ASSERT_FALSE(broker.run());
    config::configuration configuration;
    configuration.local.chord.node_id = id{0, 0, 0, 1};
    node ring(configuration);
    ring.set_clients_broker(broker);

    auto listing = std::async(std::launch::async, [&] {
        std::vector<id> ids;
        return query_remote_range(ring, peer, interval{id{0, 0, 0, 3}, id{0, 0, 0, 9}}, ids);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frozen.requests() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(frozen.requests(), 1);

    arc answer;
    EXPECT_EQ(ring.ping(peer, answer), boost::system::errc::timed_out);
    const bool ended = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the listing waits for the client's time-out";
    // Either way the test does not wait a minute for it.
    ring.abandon_peer_requests();
    if (ended) {
        EXPECT_EQ(listing.get(), boost::system::errc::timed_out);
    }
    broker.stop();
}

}  // namespace
}  // namespace kel::chord
