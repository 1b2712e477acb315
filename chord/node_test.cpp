/*
 * Drives a chord node through binding, neighbour changes, range arrivals, finger lookups, starting
 * and stopping, and checks what it answers after each step. Most tests build their own node from a
 * configuration; the arrival tests share a bound node at id 50 and a recorder of the pulls it
 * starts. An arrival begins with a neighbour change, goes on with a request for a pull, and ends
 * when the test calls that pull's `done` by hand, so the order of these calls is what is being
 * tested. Intervals such as ]90; 50] lie on a ring and wrap past zero.
 */
#include "chord/node.hpp"

#include "chord/arc.hpp"
#include "chord/arrival_check.hpp"
#include "chord/testing/bound_node.hpp"
#include "chord/testing/ids.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

using testing::bound_node;
using testing::configuration_with;
using testing::top_id;
using testing::top_node;

// Being alone and being valid are separate properties: without an endpoint the node already has
// its id and no neighbours, but its arc does not count as valid yet.
TEST(chord_node, fresh_node_is_alone_unbound_and_every_finger_is_its_own_arc) {
    const auto configuration = configuration_with(top_id(7));
    node ring(configuration);
    const arc own = ring.get_arc();
    EXPECT_TRUE(is_alone(own));
    EXPECT_FALSE(has_valid_arc(own));
    EXPECT_FALSE(own.is_valid());
    EXPECT_EQ(own.self.id, top_id(7));
    for (const auto& entry : ring.get_fingers()) EXPECT_EQ(entry.node, own);
    EXPECT_EQ(ring.name(), "chord node " + top_id(7).to_string());
}

TEST(chord_node, bind_makes_a_valid_lone_arc_and_finger_starts_wrap) {
    // Besides the top bit only a 5 is set: adding 2^255 carries out of the top and leaves the 5,
    // so the check shows that the wrap keeps the rest of the id.
    const id self = top_id(0x8000000000000000ull, 5);
    const auto configuration = configuration_with(self);
    node ring(configuration);
    // bind returns an error code, so false means that it succeeded; the same holds for run and
    // pull_arriving_range below.
    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 2836)));
    const arc own = ring.get_arc();
    EXPECT_TRUE(own.is_valid());
    EXPECT_TRUE(is_alone(own));
    EXPECT_EQ(own.successor.endpoint.port(), 2836);
    const auto fingers = ring.get_fingers();
    for (unsigned i = 0; i < finger_count; ++i) EXPECT_EQ(fingers[i].start, self + id::power_of_two(i)) << i;
    // 2^255 added to an id whose top bit is set wraps past zero.
    EXPECT_EQ(fingers[255].start, top_id(0, 5));
}

TEST(chord_node, bind_refuses_unspecified_address_or_port_zero) {
    const auto configuration = configuration_with(top_id(7));
    node ring(configuration);
    for (const auto& endpoint : {tcp::endpoint(make_address("0.0.0.0"), 2836), tcp::endpoint(make_address("::"), 2836),
                                 tcp::endpoint(make_address("127.0.0.1"), 0)}) {
        EXPECT_EQ(ring.bind(endpoint), boost::system::errc::invalid_argument) << endpoint;
        // One node goes through all the cases, so a refused endpoint that was stored anyway would
        // show up here.
        EXPECT_FALSE(ring.get_self().has_endpoint());
    }
}

TEST(chord_node, predecessor_and_successor_changes) {
    const auto configuration = configuration_with(top_id(50));
    node ring(configuration);
    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 3000)));
    node_info previous;

    EXPECT_FALSE(ring.predecessor_changed(node_info{top_id(10), {}}, previous)) << "unset candidate";
    EXPECT_TRUE(ring.predecessor_changed(top_node(10, 1), previous)) << "alone: ]50;50[ holds 10";
    EXPECT_FALSE(ring.predecessor_changed(top_node(5, 2), previous)) << "5 is not in ]10;50[";
    // 10 was adopted by the call before last, so this value comes from the refused one: `previous`
    // is filled with the current predecessor even when the candidate is turned down.
    EXPECT_EQ(previous.id, top_id(10));
    EXPECT_TRUE(ring.predecessor_changed(top_node(20, 3), previous));
    EXPECT_EQ(ring.predecessor_info().id, top_id(20));

    // An unset predecessor is replaced whatever the candidate's id.
    EXPECT_TRUE(ring.invalidate_predecessor(top_node(20, 9)));
    // The invalidation above matched by id alone, as 20 had been adopted with 3 as its second
    // argument and not 9. 21 is not the predecessor's id, so it is refused.
    EXPECT_FALSE(ring.invalidate_predecessor(top_node(21, 9)));
    EXPECT_TRUE(ring.predecessor_changed(top_node(5, 4), previous));
    // What 5 replaced is the invalidated predecessor, which has no endpoint any more.
    EXPECT_FALSE(previous.has_endpoint());

    // A successor without an endpoint still bounds its replacement by its id: 95 lies outside ]50;
    // 90[ and is refused, 70 lies inside and is taken. An unset predecessor gave way to any
    // candidate above.
    ring.set_successor(node_info{top_id(90), {}});
    EXPECT_FALSE(ring.successor_changed(top_node(95, 5), previous)) << "an unset successor is not replaced";
    EXPECT_TRUE(ring.successor_changed(top_node(70, 6), previous));
    EXPECT_EQ(previous.id, top_id(90));
    EXPECT_EQ(ring.successor_info().id, top_id(70));
}

// The inherited `pulls` plays the node's store and its puller: `held` lists the entries it has,
// `started` records each pull asked for, and a pull ends only when the test calls its `done` or
// destroys it.
struct chord_arrival : ::testing::Test, bound_node {};

// A put of x, which finds nothing, waits: refused, or its successor cannot
// say it lacks x.
bool put_waits(node& ring, const id& x) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when put_wait gains a value.
    switch (ring.put_wait_for(x)) {
        case node::put_wait::none: return false;
        case node::put_wait::refuse: return true;
        case node::put_wait::ask_successor: return !ring.successor_lacks(x);
    }
    // Reached only with a value outside the enumeration; waiting is the cautious answer.
    return true;
}

TEST_F(chord_arrival, a_range_arrives_after_a_join_until_a_pull_of_it_completes) {
    EXPECT_FALSE(ring.arriving()) << "alone, the node holds its whole range";

    pulls.held = {top_id(30)};
    // Until a real predecessor shows up 90 is the neighbour on both sides, so the range ]90; 50]
    // wraps past zero: 5, 20 and 30 are in it, 70 is not.
    ring.set_neighbours(top_node(90, 1));
    node_info previous;
    EXPECT_TRUE(ring.may_lack(top_id(5))) << "the join's successor stands in as predecessor: ]90;50]";
    EXPECT_TRUE(ring.predecessor_changed(top_node(10, 2), previous));
    EXPECT_TRUE(ring.arriving());
    EXPECT_TRUE(ring.may_lack(top_id(5))) << "a closer predecessor leaves it as it is";
    EXPECT_TRUE(ring.may_lack(top_id(20)));
    EXPECT_FALSE(ring.may_lack(top_id(30))) << "held";
    // Until the successor takes the node as its predecessor it still
    // answers the range from its own store: a write acknowledged here,
    // even of an entry held, would not be seen there.
    EXPECT_TRUE(ring.refuses_write(top_id(30)));
    EXPECT_TRUE(ring.refuses_write(top_id(5)));
    EXPECT_FALSE(ring.refuses_write(top_id(70))) << "the successor's";

    ASSERT_FALSE(ring.pull_arriving_range());
    // The second call reports success though it starts nothing, because the first pull is still
    // out. A caller may therefore ask again at any time.
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 1u) << "one pull at a time";
    EXPECT_EQ(pulls.started[0].source.asked.at(0).id, top_id(90)) << "from the successor";
    // The arrival is still ]90; 50], but the predecessor 10 has narrowed the node's range, and the
    // pull is cut down to ]10; 50].
    EXPECT_EQ(pulls.started[0].range.begin, top_id(10)) << "the node holds its own range only";
    EXPECT_EQ(pulls.started[0].range.end, top_id(50));

    pulls.started[0].done(arrival_outcome::incomplete);
    EXPECT_TRUE(ring.arriving()) << "a failed pull ends nothing";
    // The failed pull no longer counts as running, so asking again starts a second one.
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 2u);
    pulls.started[1].done(arrival_outcome::complete);
    // A complete pull lifts all the effects of the arrival together: 30 was held from the start,
    // yet writes to it were refused until now.
    EXPECT_FALSE(ring.arriving());
    EXPECT_FALSE(ring.may_lack(top_id(20)));
    EXPECT_FALSE(ring.refuses_write(top_id(30)));
}

TEST_F(chord_arrival, the_range_of_a_lost_predecessor_arrives_and_an_older_pull_does_not_end_it) {
    node_info previous;
    // The node's range is now ]20; 50]. Each step below compares the new predecessor with the
    // range owned just before the loss: a wider range brings an arrival, an equal or narrower one
    // does not.
    ASSERT_TRUE(ring.predecessor_changed(top_node(20, 1), previous));
    ring.set_successor(top_node(90, 2));
    EXPECT_FALSE(ring.arriving()) << "a predecessor that a lone node adopts narrows its range";

    ASSERT_TRUE(ring.invalidate_predecessor(top_node(20, 1)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(20, 1), previous));
    EXPECT_FALSE(ring.arriving()) << "the same one back brings nothing";
    ASSERT_TRUE(ring.invalidate_predecessor(top_node(20, 1)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(30, 3), previous));
    EXPECT_FALSE(ring.arriving()) << "nor does a closer one";
    ASSERT_TRUE(ring.invalidate_predecessor(top_node(30, 3)));
    // The node last owned ]30; 50], so the arrival is ]10; 30]. That it owned ]20; 50] earlier
    // does not shorten it, since 30 has answered for ]20; 30] in between.
    ASSERT_TRUE(ring.predecessor_changed(top_node(10, 4), previous));
    EXPECT_TRUE(ring.may_lack(top_id(15))) << "]10;30] was the lost one's";
    EXPECT_FALSE(ring.awaits(top_id(40))) << "its own range, kept current all along";
    EXPECT_FALSE(ring.refuses_write(top_id(15))) << "nobody else answers for the lost one's range any more";
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 1u);
    EXPECT_EQ(pulls.started[0].range.end, top_id(30));
    EXPECT_TRUE(pulls.started[0].source.asked.empty())
        << "the successor has held nothing of it current since the lost one took writes there";

    ASSERT_TRUE(ring.invalidate_predecessor(top_node(10, 4)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(5, 5), previous));
    // This pull covered ]10; 30], but the arrival has grown to ]5; 30] since. Its completion is
    // not credited in part: the next pull asks for the whole of ]5; 30].
    pulls.started[0].done(arrival_outcome::complete);
    EXPECT_TRUE(ring.may_lack(top_id(7))) << "the older pull did not cover ]5;10]";
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 2u);
    EXPECT_EQ(pulls.started[1].range.begin, top_id(5));
    EXPECT_TRUE(pulls.started[1].source.asked.empty()) << "both lost ones' ranges";
    EXPECT_EQ(pulls.started[1].range.end, top_id(30));

    ASSERT_TRUE(ring.invalidate_predecessor(top_node(5, 5)));
    ASSERT_TRUE(ring.predecessor_changed(ring.get_self(), previous));
    EXPECT_TRUE(ring.arriving()) << "the predecessor is lost, the successor still there";
    // Both neighbours have to be the node itself before it counts as alone; the predecessor is
    // then dropped and taken again to run the change of predecessor in that state.
    ring.set_successor(ring.get_self());
    ASSERT_TRUE(ring.invalidate_predecessor(ring.get_self()));
    ASSERT_TRUE(ring.predecessor_changed(ring.get_self(), previous));
    EXPECT_TRUE(ring.arriving()) << "alone, and the lost ones' range had not arrived";
    EXPECT_FALSE(ring.awaits(top_id(40))) << "its own range, which it kept current";
    pulls.started[1].done(arrival_outcome::incomplete);
    // Emptied so that only a pull started by the next call could be seen.
    pulls.started.clear();
    // The earlier pull has ended, so it is not what holds a new one back: a lone node has no peer
    // to pull from, and that is not an error.
    EXPECT_FALSE(ring.pull_arriving_range());
    EXPECT_TRUE(pulls.started.empty());
}

// A successor that kept copies of its lost predecessor's whole range holds
// it as current as the owner sent it: a put of an entry the copies lack is
// taken once the successor, where a write that went past the node would
// have landed, lacks it too, though the range still arrives. Copies asked
// for but not received yet, or of a part only, leave such puts waiting.
TEST(chord_node, the_range_of_a_lost_predecessor_whose_copies_the_node_kept_takes_new_entries) {
    // One way in which the copies of the lost predecessor's range may or may not cover it, with
    // the answer expected for a put of 25.
    struct held_case {
        const char* name;
        int asked_from;  // the predecessor 30 asked the node to keep ]asked_from; 30]
        bool copies_arrived;
        bool put_waits;
    };
    // The lost range is ]10; 30]. Copies of ]10; 30] or ]5; 30] cover it, so the put goes ahead.
    // Copies of ]20; 30] leave out ]10; 20], and then the put of 25 waits as well, though 25
    // itself lies in the part that was copied.
    for (const held_case& c : {held_case{"copies of the whole range", 10, true, false},
                               held_case{"copies of more than the range", 5, true, false},
                               held_case{"copies asked for, not arrived", 10, false, true},
                               held_case{"copies of a part", 20, true, true}}) {
        // Each case gets a fresh node, because an arrival and the copies kept would carry over
        // into the next one.
        bound_node fixture;
        node& ring = fixture.ring;
        testing::entry_peer successor;  // lacks every entry
        ring.set_transport(successor);
        // A fatal failure inside a helper only leaves the helper; this macro makes it end the test
        // too.
        ASSERT_NO_FATAL_FAILURE(fixture.place_between_30_and_90()) << c.name;
        node_info previous;
        const interval asked{top_id(c.asked_from), top_id(30)};
        // Being asked only records which interval to keep. The copies count once copies_arrived
        // reports the same peer and interval, which the third case leaves out.
        ring.asked_to_replicate(top_node(30, 1), asked);
        if (c.copies_arrived) ring.copies_arrived(top_node(30, 1), asked, std::chrono::steady_clock::now());

        ASSERT_TRUE(ring.invalidate_predecessor(top_node(30, 1)));
        ASSERT_TRUE(ring.predecessor_changed(top_node(10, 3), previous));
        // Good copies change the answer to a put and nothing else: in all four cases the range
        // still arrives, and a read that finds nothing proves nothing.
        EXPECT_TRUE(ring.awaits(top_id(15))) << c.name;
        EXPECT_TRUE(ring.may_lack(top_id(25))) << c.name << ": a read that finds nothing";
        EXPECT_EQ(put_waits(ring, top_id(25)), c.put_waits) << c.name << ": a put of a new entry";
    }
}

// Two predecessors lost one after the other: the first one's range was not
// kept, the second one's was. The part is their hull, and a put of an
// entry the store lacks waits anywhere in it.
TEST_F(chord_arrival, a_put_waits_while_any_part_of_the_arrival_was_not_kept_as_copies) {
    // This leaves 30 as the predecessor and 90 as the successor, so the first loss below opens
    // ]20; 30].
    ASSERT_NO_FATAL_FAILURE(place_between_30_and_90());
    node_info previous;

    ASSERT_TRUE(ring.invalidate_predecessor(top_node(30, 1)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(20, 3), previous));
    ASSERT_TRUE(put_waits(ring, top_id(25))) << "]20; 30] was not kept";
    const interval asked{top_id(10), top_id(20)};
    ring.asked_to_replicate(top_node(20, 3), asked);
    ring.copies_arrived(top_node(20, 3), asked, std::chrono::steady_clock::now());

    // The arrival grows from ]20; 30] to ]10; 30] and gives one answer for all of it, so the
    // copies of ]10; 20] do not free a put of 15.
    ASSERT_TRUE(ring.invalidate_predecessor(top_node(20, 3)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(10, 4), previous));
    EXPECT_TRUE(put_waits(ring, top_id(15))) << "]10; 20] was kept, ]20; 30] was not";
    EXPECT_TRUE(put_waits(ring, top_id(25)));
}

// The part of a lost predecessor ends before the node; a rejoin then brings
// the node's own range too, and the part keeps both.
TEST_F(chord_arrival, a_rejoin_while_a_lost_predecessors_range_arrives_awaits_the_own_range_too) {
    node_info previous;
    ASSERT_TRUE(ring.predecessor_changed(top_node(20, 1), previous));
    ring.set_successor(top_node(90, 2));
    ASSERT_TRUE(ring.invalidate_predecessor(top_node(20, 1)));
    ASSERT_TRUE(ring.predecessor_changed(top_node(10, 3), previous));
    // Only ]10; 20] is arriving so far. Were 40 awaited already, the check after the rejoin would
    // show nothing.
    ASSERT_FALSE(ring.awaits(top_id(40)));

    // Joining again puts 90 back as the predecessor too, so the arrival becomes ]90; 50], which
    // takes in the ]10; 20] already awaited.
    ring.set_neighbours(top_node(90, 2));
    EXPECT_TRUE(ring.awaits(top_id(40))) << "its own range";
    EXPECT_TRUE(ring.awaits(top_id(15))) << "the lost one's";
    EXPECT_FALSE(ring.awaits(top_id(70))) << "the successor's";
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 1u);
    EXPECT_EQ(pulls.started[0].range.begin, top_id(90));
    EXPECT_EQ(pulls.started[0].range.end, top_id(50));
}

// A pull started before the node came back may have listed what the ring
// held before: its end does not end the arrival, even of the same part.
TEST_F(chord_arrival, a_pull_started_before_a_rejoin_does_not_end_the_arrival) {
    ring.set_neighbours(top_node(90, 1));
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 1u);

    // The same neighbour gives the same range ]90; 50], so comparing ranges could not tell the old
    // pull from one started now: the rejoin itself has to outdate it.
    ring.set_neighbours(top_node(90, 1));
    pulls.started[0].done(arrival_outcome::complete);
    EXPECT_TRUE(ring.arriving());
    // Though its result did not count, the old pull is over and does not block the next one.
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 2u);
    pulls.started[1].done(arrival_outcome::complete);
    EXPECT_FALSE(ring.arriving());
}

TEST_F(chord_arrival, a_pull_dropped_without_an_outcome_ends_as_failed) {
    ring.set_neighbours(top_node(90, 1));
    ASSERT_FALSE(ring.pull_arriving_range());
    ASSERT_EQ(pulls.started.size(), 1u);
    // Destroying the record destroys its `done` uncalled. If that did not count as an outcome, the
    // rule of one pull at a time would block every later pull.
    pulls.started.clear();  // a replicator that stopped with the pull queued
    ASSERT_FALSE(ring.pull_arriving_range());
    EXPECT_EQ(pulls.started.size(), 1u) << "a new pull starts";
    EXPECT_TRUE(ring.arriving());
}

// The fields run predecessor, self, successor. In a ring of two both neighbours are the same other
// node. A node that is its own predecessor cannot have another node as its successor, while a lone
// one is its own neighbour on both sides.
TEST(chord_node, arc_validity) {
    const node_info a = top_node(1, 1), b = top_node(2, 2);
    // The extra parentheses keep the preprocessor from taking the commas between the braces for
    // macro argument separators.
    EXPECT_TRUE((arc{a, b, a}.is_valid()));
    EXPECT_FALSE((arc{b, b, a}.is_valid()));
    EXPECT_TRUE(make_arc(a).is_valid());
}

TEST(chord_node, closest_preceding_finger) {
    const auto configuration = configuration_with(top_id(100));
    node ring(configuration);
    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 3000)));
    const arc own = ring.get_arc();
    EXPECT_EQ(ring.closest_preceding_finger(own, top_id(300)), own) << "all fingers are the node itself";
    EXPECT_EQ(ring.closest_preceding_finger(own, own.self.id), own);

    auto fingers = ring.get_fingers();
    // The arcs of a ring of 100, 150 and 250: `near` is that of 150, `far` that of 250.
    const arc near{own.self, top_node(150, 1), top_node(250, 2)};
    const arc far{top_node(150, 1), top_node(250, 2), own.self};
    fingers[10].node = near;
    fingers[20].node = far;
    ring.set_fingers(fingers.data(), fingers.data() + fingers.size());
    // The answer is the last known node strictly between 100 and the target. For 300 both 150 and
    // 250 qualify and 250 is closer; for 200 only 150 does; for 120 neither does, and the arc
    // passed in comes back.
    EXPECT_EQ(ring.closest_preceding_finger(own, top_id(300)), far);
    EXPECT_EQ(ring.closest_preceding_finger(own, top_id(200)), near);
    // With the target equal to the own id every finger but the node counts.
    EXPECT_EQ(ring.closest_preceding_finger(own, own.self.id), far);
    EXPECT_EQ(ring.closest_preceding_finger(own, top_id(120)), own);

    // This is one entry less than the table holds; set_fingers takes a whole table or nothing.
    ring.set_fingers(fingers.data(), fingers.data() + 255);
    EXPECT_EQ(ring.get_fingers()[20].node, far) << "a short range is ignored";
}

TEST(chord_node, serves_and_finds_only_with_a_valid_arc) {
    const auto configuration = configuration_with(top_id(100));
    node ring(configuration);
    arc found;
    // An unbound node disowns even the ids that it will own once bound, and a lookup reports an
    // unstable ring instead of naming an arc that nobody could reach.
    EXPECT_FALSE(ring.serves(top_id(3)));
    EXPECT_EQ(ring.find_successor(top_id(3), found), make_error_code(chord_error::ring_unstable));
    ASSERT_FALSE(ring.bind(tcp::endpoint(make_address("127.0.0.1"), 3000)));
    EXPECT_TRUE(ring.serves(top_id(3))) << "a node alone owns the whole ring";
    ASSERT_FALSE(ring.find_successor(top_id(3), found));
    EXPECT_EQ(found, ring.get_arc());
}

TEST(chord_node, stop_cluster_once_with_a_callback) {
    const auto configuration = configuration_with(top_id(1));
    node ring(configuration);
    // Without a callback nothing can be stopped. This failed attempt does not use up the single
    // stop, as the call after set_stop_callback succeeds.
    EXPECT_EQ(ring.stop_cluster(), make_error_code(chord_error::internal_error));
    int stops = 0;
    ring.set_stop_callback([&] { ++stops; });
    EXPECT_FALSE(ring.stop_cluster());
    // The second call finds the stop under way and does not run the callback again.
    EXPECT_EQ(ring.stop_cluster(), make_error_code(chord_error::in_progress));
    EXPECT_EQ(stops, 1);
}

TEST(chord_node, start_binds_to_the_configured_endpoint_and_stop_unbinds) {
    auto configuration = configuration_with(top_id(1));
    configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), 4321);
    node ring(configuration);
    // Nothing here calls bind: run takes the endpoint from listen_on.
    ASSERT_FALSE(ring.run());
    EXPECT_EQ(ring.get_self().endpoint.port(), 4321);
    ring.stop();
    EXPECT_FALSE(ring.get_self().has_endpoint());
}

// A node started to join a ring listens before it joins, alone and with
// nothing arriving: until it has joined it answers no client's statement
// about an entry from its store, while the copies its peers send land.
TEST(chord_node, a_node_started_to_join_answers_no_client_from_its_store) {
    const auto carrier = [](std::uint64_t flags, network::node_message request) {
        return chord_carrier_request(node_info{}, top_id(7), flags, std::move(request), 1, 0, 0);
    };
    // It takes both flags to mark a peer's copy. With skip_interval_check alone the request is the
    // replica read in the table below, which has to wait.
    const std::uint64_t copy = carrier_flags::skip_interval_check | carrier_flags::replica;
    const struct {
        const char* name;
        chord_carrier_request carrier;
        // The wait expected of a node started to join; for one started alone each case expects
        // none.
        arrival_wait before_joining;
    } cases[] = {
        {"a read through the owner", carrier(0, network::node_request_get{}), arrival_wait::always},
        {"a replica read", carrier(carrier_flags::skip_interval_check, network::node_request_get{}),
         arrival_wait::always},
        {"a put", carrier(0, network::node_request_put{}), arrival_wait::always},
        {"a removal", carrier(0, network::node_request_remove{}), arrival_wait::always},
        {"a peer's copy of a put", carrier(copy, network::node_request_put{}), arrival_wait::none},
    };
    auto configuration = configuration_with(top_id(1));
    configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), 4321);
    configuration.local.chord.no_stabilization = true;
    // The lone start has to come first, because the peers set for joining stay in the shared
    // configuration.
    for (const bool joins : {false, true}) {
        if (joins) configuration.local.chord.bootstrapping_peers = {tcp::endpoint(make_address("127.0.0.1"), 4322)};
        node ring(configuration);
        ASSERT_FALSE(ring.run());
        for (const auto& c : cases) {
            EXPECT_EQ(arrival_wait_for(ring, c.carrier, true), joins ? c.before_joining : arrival_wait::none)
                << c.name << (joins ? ", started to join" : ", started alone");
        }
        // The next pass uses the same endpoint, so this node gives it up first.
        ring.stop();
    }
}

}  // namespace
}  // namespace kel::chord
