/*
 * Checks what the ring-request stage answers, admits and refuses, along with the log lines it
 * writes. Most tests use a fixture that holds one node with identifier 200 and a log capture;
 * join_neighbours puts the node between 100 and 300, so that it serves ]100;200]. The admission
 * table and the stop-word test build their own nodes, as they need other states or settings.
 * Answers are recognised by their index in chord_message, so the numbers in the tables depend on
 * the order of the alternatives in that variant.
 */
#include "chord/node_ref.hpp"

#include "chord/arc.hpp"
#include "chord/testing/node_fixture.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "core/sys/clock.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::system::error_code;
using log::log_level;
using network::node_message;
using testing::at;
using testing::configuration_of;
using testing::make_id;
using testing::node_endpoint;

error_code chord(chord_error e) { return make_error_code(e); }

// The base class is built first, so ring exists when stage takes its reference. The node starts
// alone, and tests that need neighbours call join_neighbours.
struct ring_fixture : testing::node_fixture {
    node_ref stage{ring};
};

// The sender is left empty and the second value is 7, which the out-of-range log line shows. The
// default generation 1 asks for a time stamp; a higher one stands for a replica that keeps the
// given time.
chord_carrier_request carrier_for(std::uint64_t target, std::uint64_t flags, std::uint32_t generation = 1,
                                  std::uint64_t time = 0) {
    return chord_carrier_request({}, make_id(target), flags, network::node_request_remove{}, generation, time, 7);
}

// Null when the answer is not an error. The pointer points into the answer, so calls on a
// temporary must read it within the same expression.
const error_code* error_of(const chord_message& answer) { return get_error_reply(&answer); }

using chord_request_stage = ring_fixture;

TEST_F(chord_request_stage, every_alternative_gets_its_answer) {
    struct row {
        const char* name;
        chord_message request;
        std::size_t answer_index;
        error_code error;  // for answers of alternative 15
    };
    // An error that the stage does not produce itself, so finding it in the answer shows that an
    // error reply passes through unchanged.
    const error_code echoed = make_error_code(serialization_error::unexpected_end);
    const std::vector<row> rows = {
        {"carrier", carrier_for(5, 0), 0, {}},
        {"ping", chord_request_ping{}, 17, {}},
        {"config", chord_request_config{}, 19, {}},
        {"predecessor changed", chord_request_predecessor_changed{at(100, 1100)}, 14, {}},
        {"get successor", chord_request_get_successor{}, 18, {}},
        {"successor of", chord_request_get_successor_of{make_id(5)}, 17, {}},
        {"get predecessor", chord_request_get_predecessor{}, 18, {}},
        {"node stop without a stop callback", chord_request_node_stop{"maintenance"}, 15,
         chord(chord_error::internal_error)},
        {"closest preceding finger", chord_request_closest_preceding_finger{make_id(5)}, 17, {}},
        {"migrate from a stranger", chord_request_migrate{at(250, 9), 0, {make_id(200), make_id(250)}}, 15,
         chord(chord_error::wrong_peer)},
        {"replicate while alone", chord_request_replicate{at(250, 9), 0, {make_id(200), make_id(250)}}, 15,
         chord(chord_error::ring_unstable)},
        {"batch", chord_carrier_batch_request{}, 11, {}},
        {"content", network::node_reply_content{}, 15, chord(chord_error::not_implemented)},
        {"none", network::node_reply_none{}, 15, chord(chord_error::not_implemented)},
        {"ok", network::node_reply_ok{}, 15, chord(chord_error::not_implemented)},
        {"error", make_error_message(echoed), 15, echoed},
        {"carrier reply", chord_carrier_reply{at(1, 1), 3, network::node_reply_ok{}}, 16, {}},
        {"arc", arc{}, 15, chord(chord_error::not_implemented)},
        {"node info", node_info{}, 15, chord(chord_error::not_implemented)},
        {"configuration", config::configuration{}, 15, chord(chord_error::not_implemented)},
        {"batch reply", chord_carrier_batch_reply{}, 20, {}},
    };
    // Together with the index check in the loop this ties row i to alternative i. An alternative
    // that is added or moved makes the test fail until the table follows.
    ASSERT_EQ(rows.size(), std::variant_size_v<chord_message>);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        ASSERT_EQ(r.request.index(), i) << r.name;
        // Binding again clears what an earlier row did. The predecessor notification makes 100 the
        // predecessor, for instance, and the replication row needs a node that is alone.
        ASSERT_FALSE(ring.bind(node_endpoint));  // alone again
        // r.request is copied into process, since the stage moves out of the message it is given.
        const chord_message answer = stage.process(r.request);
        EXPECT_EQ(answer.index(), r.answer_index) << r.name;
        if (r.answer_index == error_reply_index) {
            EXPECT_EQ(*error_of(answer), r.error) << r.name;
        }
    }
}

// Every alternative of node_message, default-constructed, in index order.
template <std::size_t... Index>
std::vector<node_message> every_node_message(std::index_sequence<Index...>) {
    // Each index in the pack builds one variant with that alternative value-initialised, and the
    // braces keep the order, so element i holds alternative i.
    return {node_message(std::in_place_index<Index>)...};
}

TEST_F(chord_request_stage, every_carried_alternative_is_admitted_but_range_requests_from_strangers) {
    join_neighbours();
    const auto all = every_node_message(std::make_index_sequence<std::variant_size_v<node_message>>());
    for (const node_message& request : all) {
        // Target 150 lies in ]100;200], so the range check passes and a refusal can come just from
        // the check on range requests.
        chord_carrier_request carrier = carrier_for(150, 0);
        carrier.request = request;
        const chord_message answer = stage.process(carrier);
        // 23 is the migration and 24 the replication request in node_message. Built without values
        // they carry no endpoint, and may_own_range accepts no such requester.
        const bool range_request = request.index() == 23 || request.index() == 24;
        if (range_request) {
            ASSERT_NE(error_of(answer), nullptr) << request.index();
            EXPECT_EQ(*error_of(answer), chord(chord_error::wrong_peer)) << request.index();
        } else {
            ASSERT_EQ(answer.index(), 0u) << request.index();
            // An admitted carrier must still hold the request it came with.
            EXPECT_EQ(std::get<chord_carrier_request>(answer).request.index(), request.index());
        }
    }
}

TEST_F(chord_request_stage, ring_answers_read_the_node_state) {
    join_neighbours();
    EXPECT_EQ(std::get<arc>(stage.process(chord_request_ping{})), ring.get_arc());
    EXPECT_EQ(std::get<node_info>(stage.process(chord_request_get_successor{})).id, make_id(300));
    EXPECT_EQ(std::get<node_info>(stage.process(chord_request_get_predecessor{})).id, make_id(100));
    EXPECT_EQ(std::get<config::configuration>(stage.process(chord_request_config{})).local.chord.node_id,
              make_id(200));

    // This takes the predecessor's endpoint away, so the question about it gets ring_unstable in
    // place of a node info.
    ring.invalidate_predecessor(at(100, 0));
    EXPECT_EQ(*error_of(stage.process(chord_request_get_predecessor{})), chord(chord_error::ring_unstable));
    EXPECT_TRUE(capture.contains(log_level::warning, "the predecessor was requested but it is currently invalid"));
    // A ping is answered whatever the arc.
    EXPECT_EQ(std::get<arc>(stage.process(chord_request_ping{})), ring.get_arc());
}

// A stopping node whose lookup of an owner is cut short answers "ring
// unstable": the client asks the ring again, where a cancellation would
// read as a failure of its own system.
TEST_F(chord_request_stage, a_lookup_cut_short_by_the_stop_answers_ring_unstable) {
    join_neighbours();
    // Raises the signal that on_get_successor_of looks at after a failed lookup. The identifier
    // 1000 lies neither in this node's ]100;200] nor in the successor's ]200;300], so the lookup
    // needs a peer and fails.
    ring.abandon_peer_requests();
    const chord_message answer = stage.process(chord_request_get_successor_of{make_id(1000)});
    ASSERT_NE(error_of(answer), nullptr);
    EXPECT_EQ(*error_of(answer), chord(chord_error::ring_unstable));
}

// Every peer answers a ping with `answer`.
struct answering_transport final : peer_transport {
    network::reply_result exchange(const tcp::endpoint&, const chord_message&, const stop_signal&,
                                   std::chrono::milliseconds) override {
        // Reports success without any network traffic. Who is asked, and what, makes no difference
        // to the answer.
        return {{}, answer, {}};
    }
    void forget(const tcp::endpoint&) override {}
    // The tests here do not forward requests, so an attempt to do so gets an error.
    error_code send_async(const tcp::endpoint&, network::forwarded_request) override {
        return boost::asio::error::operation_not_supported;
    }

    // Copied at each exchange, so a test can change the peers' view between two requests.
    arc answer;
};

TEST_F(chord_request_stage, predecessor_notifications_are_always_answered_ok) {
    join_neighbours();
    answering_transport transport;
    ring.set_transport(transport);
    // 50 lies further back than the predecessor 100, not between 100 and 200, so nothing changes
    // and the sender still gets ok.
    EXPECT_EQ(stage.process(chord_request_predecessor_changed{at(50, 1050)}).index(), 14u);
    EXPECT_TRUE(capture.contains(log_level::detailed,
                                 "new predecessor notification - predecessor was already set to 127.0.0.1:1050"));
    // 150 lies between, but the node there names another successor.
    transport.answer = arc{at(100, 1100), at(150, 1150), at(300, 1300)};
    EXPECT_EQ(stage.process(chord_request_predecessor_changed{at(150, 1150)}).index(), 14u);
    EXPECT_EQ(ring.predecessor_info().id, make_id(100));
    // Now the node at 150 names this node, 200 at port 2836, as its successor. That confirms the
    // notification, and the predecessor moves from 100 to 150.
    transport.answer = arc{at(100, 1100), at(150, 1150), at(200, 2836)};
    EXPECT_EQ(stage.process(chord_request_predecessor_changed{at(150, 1150)}).index(), 14u);
    EXPECT_TRUE(capture.contains(
        log_level::info, "new predecessor notification - changed predecessor from: 127.0.0.1:1100 to 127.0.0.1:1150"));
    EXPECT_EQ(ring.predecessor_info().id, make_id(150));
}

TEST_F(chord_request_stage, unknown_messages_are_logged_with_their_type_name) {
    // The answers are dropped here, as the table above covers them. The log must show the readable
    // type name of the alternative, with its namespace.
    stage.process(network::node_reply_ok{});
    stage.process(node_info{});
    EXPECT_TRUE(capture.contains(log_level::error, "unknown message of type kel::network::node_reply_ok received"));
    EXPECT_TRUE(capture.contains(log_level::error, "unknown message of type kel::node_info received"));
}

// Each row that breaks several rules expects the error of the rule tested first, which fixes the
// order inside admit_carrier. A carrier with flags 0x3 at an unbound node gets ring_unstable, and
// target 50 with flag 0x1 gets not_implemented although it is also out of range.
TEST(chord_carrier_admission, refusals_come_in_their_order) {
    struct row {
        const char* name;
        // False leaves the node without an endpoint and neighbours, so its arc is invalid.
        bool bound;
        chord_carrier_request carrier;
        error_code error;  // success: admitted
        // True when admission must write the current time. Otherwise last_update must come out as
        // it went in, 77 for the replica.
        bool stamped;
    };
    // The node is 200 between 100 and 300: it serves ]100; 200].
    const std::vector<row> rows = {
        {"invalid arc beats flags 0x1 and 0x2", false, carrier_for(150, 0x3), chord(chord_error::ring_unstable), false},
        {"flag 0x1 beats the range", true, carrier_for(50, 0x1), chord(chord_error::not_implemented), false},
        {"outside the interval", true, carrier_for(50, 0), chord(chord_error::wrong_peer), false},
        {"the predecessor's own id is outside", true, carrier_for(100, 0), chord(chord_error::wrong_peer), false},
        {"flag 0x2 skips the range check", true, carrier_for(50, 0x2), {}, true},
        {"inside, generation 1 is stamped", true, carrier_for(200, 0), {}, true},
        {"inside, a replica keeps its time", true, carrier_for(150, 0x16, 2, 77), {}, false},
    };
    for (const row& r : rows) {
        // A capture for each row keeps the lines of earlier rows out of the count below.
        testing::log_capture capture;
        const auto configuration = configuration_of(200);
        node ring(configuration);
        node_info previous;
        if (r.bound) {
            ASSERT_FALSE(ring.bind(node_endpoint));
            // Once bound, the node is alone. These two changes give it the arc 100, 200, 300, and
            // each must report that it changed something.
            ASSERT_TRUE(ring.predecessor_changed(at(100, 1100), previous));
            ASSERT_TRUE(ring.successor_changed(at(300, 1300), previous));
        }
        // Read before the admission, so a fresh stamp cannot be smaller. The carriers to be
        // stamped come with time 0, which would fail the comparison if it were left in place.
        const std::uint64_t before = sys::high_resolution_now();
        const chord_message answer = node_ref(ring).admit_carrier(r.carrier);
        if (r.error) {
            ASSERT_NE(error_of(answer), nullptr) << r.name;
            EXPECT_EQ(*error_of(answer), r.error) << r.name;
        } else {
            ASSERT_EQ(answer.index(), 0u) << r.name;
            const auto& admitted = std::get<chord_carrier_request>(answer);
            if (r.stamped) {
                EXPECT_GE(admitted.last_update, before) << r.name;
            } else {
                EXPECT_EQ(admitted.last_update, r.carrier.last_update) << r.name;
            }
        }
        const auto lines = capture.messages();
        // The line must appear for the wrong_peer rows and for no others. This shows that a
        // refusal by arc or flag ends before the range check, and that flag 0x2 skips it without a
        // trace in the log.
        const bool range_line = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("inappropriate request id", 0) == 0;
        });
        EXPECT_EQ(range_line, r.error == chord(chord_error::wrong_peer)) << r.name;
    }
    testing::log_capture capture;
    const auto configuration = configuration_of(200);
    node ring(configuration);
    // A node that was never bound refuses even a plain request, and the log names the target in
    // the form 0-0-0-7.
    node_ref(ring).admit_carrier(carrier_for(7, 0));
    EXPECT_TRUE(capture.contains(log_level::error, "cannot serve request for id (0-0-0-7): this node is unstable"));
}

TEST_F(chord_request_stage, out_of_range_line_names_the_interval) {
    join_neighbours();
    // 0x50 is 80, below the open end of ]100;200]. The log prints identifiers in hexadecimal, so
    // the interval reads 64 to c8, and the 7 is the carrier's second value.
    stage.admit_carrier(carrier_for(0x50, 0));
    EXPECT_TRUE(capture.contains(
        log_level::error, "inappropriate request id (0-0-0-50 - 7) for this node (operating interval: ]0-0-0-64;0-0-0-c8])"));
}

TEST(chord_request_range, while_the_arc_is_invalid_only_flagged_requests_are_served) {
    testing::log_capture capture;
    const auto configuration = configuration_of(200);
    node ring(configuration);  // unbound: no endpoint, so no valid arc
    const node_ref stage(ring);
    // The target is the node's own identifier, which a joined node would serve. Without a valid
    // arc the node is responsible for nothing, and just the flag lets a request through.
    EXPECT_FALSE(stage.check_request_range(ring.get_arc(), carrier_for(200, 0)));
    EXPECT_TRUE(stage.check_request_range(ring.get_arc(), carrier_for(200, carrier_flags::skip_interval_check)));
}

TEST_F(chord_request_stage, range_requests_only_from_a_neighbour_for_its_own_range) {
    join_neighbours();
    struct row {
        const char* name;
        chord_message request;
        bool admitted;
    };
    const interval successor_range{make_id(200), make_id(300)};
    // This range wraps past zero: it runs from behind the successor 300 round to the predecessor
    // 100.
    const interval predecessor_range{make_id(300), make_id(100)};
    // Each refused row breaks a condition of may_own_range. ]150;100] begins inside the node's own
    // ]100;200], ]200;250] does not end at the requester 300, and equal ends mean the whole ring.
    // 250 is no neighbour, port 6666 is not the successor's, and 200 is the node itself.
    const std::vector<row> rows = {
        {"migrate to the successor", chord_request_migrate{at(300, 1300), 0, successor_range}, true},
        {"migrate to the predecessor", chord_request_migrate{at(100, 1100), 0, predecessor_range}, true},
        {"replicate for the predecessor", chord_request_replicate{at(100, 1100), 9, predecessor_range}, true},
        {"a range that covers the node's own", chord_request_migrate{at(100, 1100), 0, {make_id(150), make_id(100)}},
         false},
        {"a range that does not end at the requester", chord_request_migrate{at(300, 1300), 0, {make_id(200), make_id(250)}},
         false},
        {"the whole ring", chord_request_migrate{at(300, 1300), 0, {make_id(300), make_id(300)}}, false},
        {"a stranger", chord_request_migrate{at(250, 1250), 0, {make_id(200), make_id(250)}}, false},
        {"the successor's id at another endpoint", chord_request_migrate{at(300, 6666), 0, successor_range}, false},
        {"the node itself", chord_request_migrate{at(200, 2836), 0, {make_id(100), make_id(200)}}, false},
    };
    for (const row& r : rows) {
        const chord_message answer = stage.process(r.request);
        if (!r.admitted) {
            ASSERT_NE(error_of(answer), nullptr) << r.name;
            EXPECT_EQ(*error_of(answer), chord(chord_error::wrong_peer)) << r.name;
            // A refusal holds no carrier, so the checks below do not apply to it.
            continue;
        }
        ASSERT_EQ(answer.index(), 0u) << r.name;
        const auto& carrier = std::get<chord_carrier_request>(answer);
        // Whoever asks, the carrier is addressed to this node, which holds the entries.
        EXPECT_EQ(carrier.target, make_id(200)) << r.name;
        // Index 10 is chord_request_replicate in chord_message; the other rows hold a migration at
        // index 9.
        const bool replication = r.request.index() == 10;
        // Each node asks its own successor: a replication request runs
        // where it was admitted and goes no further down the chain.
        EXPECT_EQ(carrier.flags,
                  carrier_flags::skip_interval_check | (replication ? carrier_flags::never_replicate : 0u))
            << r.name;
        // Generation 1 lets a migration be stamped on admission. Generation 2 keeps the time of
        // the replication request, which is why the 9 from its row must come back below.
        EXPECT_EQ(carrier.generation, replication ? 2u : 1u) << r.name;
        EXPECT_EQ(carrier.request.index(), replication ? 24u : 23u) << r.name;
        if (replication) {
            EXPECT_EQ(carrier.last_update, 9u) << r.name;
        }
    }
}

TEST_F(chord_request_stage, a_carrier_cannot_smuggle_a_range_request_past_the_neighbour_check) {
    join_neighbours();
    // The carried request names the successor; the carrier's sender, to whom
    // the entries would go, is somebody else.
    const chord_request_migrate migrate{at(300, 1300), 0, {make_id(200), make_id(300)}};
    // Target, flag and inner range would each pass: 200 is the node itself, the interval check is
    // skipped and ]200;300] belongs to the successor. Just the sender 250 differs from the
    // requester 300 named inside.
    const chord_message answer = stage.process(chord_carrier_request(
        at(250, 1250), make_id(200), carrier_flags::skip_interval_check, node_message(migrate), 1, 0, 0));
    ASSERT_NE(error_of(answer), nullptr);
    EXPECT_EQ(*error_of(answer), chord(chord_error::wrong_peer));
}

TEST_F(chord_request_stage, range_requests_need_a_stable_node_and_replication_a_neighbour) {
    // join_neighbours has not been called, so the arc is valid but the node is alone. The log
    // shows the requester 300 as 12c.
    node_ref(ring).process(chord_request_replicate{at(300, 1300), 0, {make_id(200), make_id(300)}});
    EXPECT_TRUE(capture.contains(log_level::warning,
                                 "received a replication request from id (0-0-0-12c), but the node is alone on the ring"));
    // Without an endpoint the arc is invalid. on_migrate then answers before it builds a carrier,
    // with a log line that names the requester.
    ring.unbind();
    const chord_message answer = stage.process(chord_request_migrate{at(300, 1300), 0, {make_id(200), make_id(300)}});
    EXPECT_EQ(*error_of(answer), chord(chord_error::ring_unstable));
    EXPECT_TRUE(capture.contains(log_level::error,
                                 "cannot process migration request from id (0-0-0-12c): the node is unstable"));
}

TEST_F(chord_request_stage, an_ordinary_stop_reason_stops_the_cluster_once_and_is_escaped_in_the_log) {
    int stops = 0;
    // The callback counts how often the stop reaches the owner of the node.
    ring.set_stop_callback([&] { ++stops; });
    // One character short of the crash word: an ordinary stop.
    EXPECT_EQ(stage.process(chord_request_node_stop{"tumblefoxglad\n"}).index(), 14u);
    // The first stop is still under way, so the second request gets in_progress and the callback
    // is not called again.
    EXPECT_EQ(*error_of(stage.process(chord_request_node_stop{"again"})), chord(chord_error::in_progress));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(capture.contains(log_level::warning, "stop requested for the following reason: tumblefoxglad\\x0a"));
}

TEST(chord_node_stop_DeathTest, the_crash_and_terminate_words_end_the_process) {
    // In this style the test binary is started anew for each death test, which avoids a fork of a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config::configuration configuration;
    node ring(configuration);
    // The statement runs in a child process, so the node here survives and can be used for the
    // second word. The empty pattern accepts whatever the child writes to its error output.
    EXPECT_DEATH(node_ref(ring).process(chord_request_node_stop{"tumblefoxglade"}), "");
    EXPECT_DEATH(node_ref(ring).process(chord_request_node_stop{"wobblequillmarkest"}), "");
    // The words are a setting: without them those reasons are ordinary stops.
    node quiet(configuration, stop_words{"", ""});
    const chord_message answer = node_ref(quiet).process(chord_request_node_stop{"tumblefoxglade"});
    // No stop callback is set, so an ordinary stop ends in internal_error. That the test gets this
    // answer shows that the former crash word took the ordinary path.
    EXPECT_EQ(*get_error_reply(&answer), make_error_code(chord_error::internal_error));
}

}  // namespace
}  // namespace kel::chord
