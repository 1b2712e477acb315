// Routing against scripted nodes: which answers make another attempt, and
// what a request that may have been carried out is never sent twice.
#include "network/handle/api_handle.hpp"
#include "network/handle/testing/fake_node.hpp"
#include "network/handle/testing/memory_node.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace kel {
namespace {

using testing::fake_node;

// A lone node whose carrier requests get `carrier_answer`.
struct scripted_ring {
    // Answers the set-up and lookup requests itself, so that a test scripts only the reply to a
    // carrier. The answer function runs once for each carrier; when it returns nothing, the
    // carrier gets no reply.
    explicit scripted_ring(std::function<std::optional<chord::chord_message>()> carrier_answer)
        : node([this, carrier_answer](const chord::chord_message& request) -> std::optional<chord::chord_message> {
              // The cases are positions in the message variant: 0 is the carrier and 5 asks for
              // the owner of an identifier, while 1 and 2 are sent by connect, which wants an arc
              // and then a configuration. Reordering the variant's alternatives would silently
              // change what this node answers.
              switch (request.index()) {
                  case 0:
                      ++carriers;
                      last_flags = std::get<chord::chord_carrier_request>(request).flags;
                      return carrier_answer();
                  case 1:
                  case 5:
                      return chord::chord_message(arc());
                  case 2:
                      return chord::chord_message(config::configuration{});
                  default:
                      return chord::make_error_message(make_error_code(chord_error::unexpected_reply));
              }
          }) {}

    // Node 7 is its own predecessor and successor, so its arc covers the whole ring and passes the
    // responsibility check in `find_owner` for whichever target a test uses, such as 1. It is
    // built on demand because the endpoint is known only once `node` exists.
    chord::arc arc() const {
        const node_info self{id{7, 0, 0, 0}, node.endpoint()};
        return chord::arc{self, self, self};
    }

    // Atomic because the node's handler writes these on another thread than the one where the test
    // reads them.
    std::atomic<int> carriers{0};
    std::atomic<std::uint64_t> last_flags{0};
    // Declared after the counters, so it is constructed after them and destroyed before them: its
    // handler uses both.
    fake_node node;
};

// The pair stands for the two kinds of request: the remove is sent with `safe_to_repeat` false,
// the get with true.
const network::node_message remove_request{std::in_place_type<network::node_request_remove>};
const network::node_message get_request{std::in_place_type<network::node_request_get>};

class routing_test : public ::testing::Test {
protected:
    api_handle handle{std::chrono::seconds(5)};
};

// Each wrong_peer reply drops the owner's arc and allows another attempt. Attempts two and three
// skip the cache and ask the known node, which names itself again, so three carriers arrive before
// the last error is returned as 21.
TEST_F(routing_test, wrong_peer_three_times_gives_up) {
    scripted_ring ring([] { return chord::make_error_message(make_error_code(chord_error::wrong_peer)); });
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    EXPECT_EQ(handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 21);
    EXPECT_EQ(ring.carriers, 3);
}

// An arc in place of a carrier reply counts as wrong_peer, which is retried even for a remove,
// since the node did not carry it out. The second attempt asks for the owner again, is given node
// 7 and succeeds: two carriers in all.
TEST_F(routing_test, arc_reply_sends_again_to_the_owner_learnt) {
    std::atomic<int> calls{0};
    scripted_ring* ring_ptr = nullptr;
    scripted_ring ring([&]() -> std::optional<chord::chord_message> {
        if (calls++ == 0) return chord::chord_message(ring_ptr->arc());
        return chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}});
    });
    // Set before connect: the handler dereferences the pointer on the first carrier, and none can
    // arrive until the handle knows the node.
    ring_ptr = &ring;
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    EXPECT_EQ(handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 0);
    EXPECT_EQ(ring.carriers, 2);
}

// Only wrong_peer earns another attempt, so one carrier is expected in each case. The last two
// take different paths: an ok outside a carrier reply ends the routing without an error and
// becomes 16 in `interpret_carrier_reply`, while the ping is turned into an unexpected_reply error
// inside `route_request` and maps to 19.
TEST_F(routing_test, final_answers_are_not_retried) {
    struct final_case {
        const char* name;
        chord::chord_message answer;
        int status;
    };
    const std::vector<final_case> cases = {
        {"unstable ring", chord::make_error_message(make_error_code(chord_error::ring_unstable)), 18},
        {"topology changed", chord::make_error_message(make_error_code(chord_error::topology_mismatch)), 20},
        {"ok at the ring level", chord::chord_message(network::node_reply_ok{}), 16},
        {"a ping in place of a reply", chord::chord_message(chord::chord_request_ping{}), 19},
    };
    for (const auto& c : cases) {
        scripted_ring ring([&c] { return c.answer; });
        // A new handle for each case, because the ring dies with the iteration and the fixture's
        // handle would keep its node and arcs.
        api_handle fresh(std::chrono::seconds(5));
        ASSERT_EQ(fresh.connect("127.0.0.1", ring.node.port()), 0) << c.name;
        EXPECT_EQ(fresh.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply),
                  c.status)
            << c.name;
        EXPECT_EQ(ring.carriers, 1) << c.name;
    }
}

TEST_F(routing_test, ping_answered_without_an_arc_leaves_the_handle_unconnected) {
    fake_node node([](const chord::chord_message&) -> std::optional<chord::chord_message> {
        return chord::make_error_message(make_error_code(chord_error::internal_error));
    });
    EXPECT_EQ(handle.connect("127.0.0.1", node.port()), 16);
    EXPECT_FALSE(handle.is_connected());
}

// The arc is accepted, then the configuration request gets a reply of the wrong type. Having
// learnt an arc is not enough: the handle must stay unconnected until a configuration has arrived.
TEST_F(routing_test, configuration_of_another_type_is_a_protocol_error) {
    fake_node node([&node](const chord::chord_message& request) -> std::optional<chord::chord_message> {
        if (request.index() == 1) {
            const node_info self{id{7, 0, 0, 0}, node.endpoint()};
            return chord::chord_message(chord::arc{self, self, self});
        }
        return chord::chord_message(network::node_reply_ok{});
    });
    EXPECT_EQ(handle.connect("127.0.0.1", node.port()), 19);
    EXPECT_FALSE(handle.is_connected());
}

TEST_F(routing_test, a_write_that_may_have_arrived_is_not_sent_again) {
    // Without a reply the exchange fails, but not by a time-out. The counter shows that the
    // carrier did arrive, so the error is not one of those in `request_never_left` and a remove
    // must stop after one attempt.
    scripted_ring ring([]() -> std::optional<chord::chord_message> { return std::nullopt; });
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    EXPECT_NE(handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 0);
    EXPECT_EQ(ring.carriers, 1);
    // A read changes nothing, so it is tried again.
    EXPECT_NE(handle.send_to_owner(id{1, 0, 0, 0}, get_request, 0, true, api_handle::status_only_reply), 0);
    // One carrier from the remove plus three attempts for the read. The failed remove dropped the
    // arc but not the known node, so the read can still look up its owner.
    EXPECT_EQ(ring.carriers, 4);
}

TEST_F(routing_test, flag_bit_zero_picks_the_first_node_and_is_stripped) {
    testing::memory_node node;
    ASSERT_EQ(handle.connect("127.0.0.1", node.port()), 0);
    // Bit 0 makes `find_owner` take the first cached node instead of the owner of 99, and
    // `make_carrier_message` then clears it. The second flag is there to show that the other bits
    // reach the node untouched.
    const std::uint64_t flags = chord::carrier_flags::refuse | chord::carrier_flags::reserved_alias;
    EXPECT_EQ(handle.send_to_owner(id{99, 0, 0, 0}, remove_request, flags, false, api_handle::status_only_reply), 8);
    EXPECT_EQ(node.last_flags(), chord::carrier_flags::reserved_alias);
}

// Routing works on a copy of the handle's arcs and writes back what it
// learnt: an owner that failed is forgotten, an arc that a node answered is
// kept for the next request.
TEST_F(routing_test, the_handle_keeps_what_routing_learnt_about_owners) {
    // Lists the identifiers in the order the cache yields them, so the expected vectors below
    // depend on that order too.
    const auto cached_nodes = [](const api_handle& h) {
        std::vector<id> nodes;
        for (const chord::arc& arc : h.arcs()) nodes.push_back(arc.self.id);
        return nodes;
    };
    struct failing_case {
        const char* name;
        std::optional<chord::chord_message> answer;
    };
    const std::vector<failing_case> failing = {
        {"error reply", chord::make_error_message(make_error_code(chord_error::ring_unstable))},
        {"unexpected reply", chord::chord_message(chord::chord_request_ping{})},
        {"no answer", std::nullopt},
    };
    // The three cases reach three different places in `route_request` that erase the owner: an
    // error reply, a reply of an unknown kind, and an exchange that failed.
    for (const auto& c : failing) {
        scripted_ring ring([&c] { return c.answer; });
        api_handle fresh(std::chrono::seconds(5));
        ASSERT_EQ(fresh.connect("127.0.0.1", ring.node.port()), 0) << c.name;
        // Connecting alone caches node 7. Without this check, an empty cache after the request
        // would prove nothing.
        ASSERT_EQ(cached_nodes(fresh), std::vector<id>{ring.arc().self.id}) << c.name;
        EXPECT_NE(fresh.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 0)
            << c.name;
        EXPECT_TRUE(cached_nodes(fresh).empty()) << c.name;
    }

    // A node that answers with another node's arc: that arc is learnt.
    std::atomic<int> calls{0};
    scripted_ring* ring_ptr = nullptr;
    scripted_ring ring([&]() -> std::optional<chord::chord_message> {
        if (calls++ == 0) {
            // Node 9 shares the endpoint of node 7, so the one fake node receives whatever is sent
            // to either of them.
            const node_info other{id{9, 0, 0, 0}, ring_ptr->node.endpoint()};
            return chord::chord_message(chord::arc{other, other, other});
        }
        return chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}});
    });
    ring_ptr = &ring;
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    EXPECT_EQ(handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 0);
    // Node 9 comes from the first reply. The second attempt skips the cache and is told of node 7
    // again, and learning one arc does not push out the other.
    EXPECT_EQ(cached_nodes(handle), (std::vector<id>{id{7, 0, 0, 0}, id{9, 0, 0, 0}}));
}

// The ring refresh asks one node for each owner in turn; it answers 0 only
// when the arcs it learnt close on themselves.
TEST_F(routing_test, a_ring_refresh_whose_arcs_do_not_close_is_unstable) {
    // Three identifiers on one endpoint let a single fake node play the whole ring.
    const auto node_at = [](std::uint64_t n, const boost::asio::ip::tcp::endpoint& endpoint) {
        return node_info{id{n, 0, 0, 0}, endpoint};
    };
    for (const bool consistent : {true, false}) {
        std::vector<chord::arc> arcs;
        // Captured by reference because the arcs need the node's endpoint and can be filled in
        // only after it exists, but before connect sends its first request.
        fake_node node([&arcs](const chord::chord_message& request) -> std::optional<chord::chord_message> {
            if (request.index() == 2) return chord::chord_message(config::configuration{});
            // A lookup carries the identifier it wants; other requests are answered as if for
            // zero. Zero falls in the arc that runs from 30 round to 10, so connect learns node
            // 10.
            const id x = request.index() == 5 ? std::get<chord::chord_request_get_successor_of>(request).id : id{};
            for (const chord::arc& arc : arcs) {
                if (arc.is_responsible_for(x)) return chord::chord_message(arc);
            }
            return chord::make_error_message(make_error_code(chord_error::unexpected_reply));
        });
        const auto e = node.endpoint();
        // Node 20 names 25 as its successor in the inconsistent ring.
        arcs = {chord::arc{node_at(30, e), node_at(10, e), node_at(20, e)},
                chord::arc{node_at(10, e), node_at(20, e), node_at(consistent ? 30 : 25, e)},
                chord::arc{node_at(20, e), node_at(30, e), node_at(10, e)}};
        api_handle fresh(std::chrono::seconds(5));
        ASSERT_EQ(fresh.connect("127.0.0.1", node.port()), 0) << consistent;
        network::arc_cache ring;
        // The walk starts at 10 and asks for 11, 21 and 31, which gives 20, 30 and 10 again. It
        // comes back to its start in both cases; only the final check that neighbouring arcs agree
        // sees that 20 names 25 where 30 follows, and returns 18.
        EXPECT_EQ(fresh.refresh_ring(ring), consistent ? 0 : 18) << consistent;
        // Three arcs even in the failing case: the walk was complete, so the status comes from the
        // disagreement and not from a node left out.
        EXPECT_EQ(ring.size(), 3u) << consistent;
    }
}

// A request that was under way when the handle connected to another
// cluster must not write the old cluster's arcs back over the new one's:
// later requests would follow them there.
TEST_F(routing_test, a_routing_across_a_connect_leaves_the_new_clusters_arcs) {
    // `asked` reports that the carrier has reached the old node and `released` lets it answer,
    // which fixes the order of the two threads without sleeping.
    std::promise<void> asked, released;
    std::shared_future<void> release = released.get_future().share();
    scripted_ring* old_ptr = nullptr;
    std::atomic<int> old_calls{0};
    scripted_ring old_cluster([&]() -> std::optional<chord::chord_message> {
        // Only the first carrier is held. A second pass through `set_value` would throw, as a
        // promise can be set once.
        if (old_calls++ > 0) {
            return chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}});
        }
        asked.set_value();
        release.wait();
        // Another node of the old cluster, which routing learns.
        const node_info other{id{9, 0, 0, 0}, old_ptr->node.endpoint()};
        return chord::chord_message(chord::arc{other, other, other});
    });
    old_ptr = &old_cluster;
    testing::memory_node new_cluster(1, id{20, 0, 0, 0});
    ASSERT_EQ(handle.connect("127.0.0.1", old_cluster.node.port()), 0);

    auto request = std::async(std::launch::async, [&] {
        return handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply);
    });
    // By now the routing has taken its copy of the arcs, together with the epoch it belongs to.
    // Connecting earlier could let it copy the new cluster's arcs, and the test would pass without
    // testing anything.
    asked.get_future().wait();
    ASSERT_EQ(handle.connect("127.0.0.1", new_cluster.port()), 0);
    released.set_value();
    // Waits for the routing to end, so that its write-back has been tried before the cache is
    // read. The status does not matter here.
    request.get();

    std::vector<id> cached;
    for (const chord::arc& arc : handle.arcs()) cached.push_back(arc.self.id);
    // Neither 7, cached by the first connect, nor 9, learnt after the second, may appear:
    // `replace_arcs` is given the old epoch and must leave the newer arcs alone.
    EXPECT_EQ(cached, (std::vector<id>{id{20, 0, 0, 0}}));
}

// While a connect to another cluster is still reaching its further nodes,
// the handle asks the new cluster's nodes for owners, not the old one's.
TEST_F(routing_test, a_routing_during_a_multi_node_connect_learns_nothing_of_the_old_cluster) {
    // Accepts carriers with an ok, so a request that strays here would look like a success; only
    // the counter checked at the end gives it away.
    scripted_ring old_cluster([] {
        return std::optional(chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}}));
    });
    // Both new nodes answer as node 20 at the endpoint of `newer`, so a lookup leads there
    // whichever of them is asked.
    const auto answer_as = [](const fake_node& node, const chord::chord_message& request,
                              const chord::chord_message& carrier_answer) -> std::optional<chord::chord_message> {
        const node_info self{id{20, 0, 0, 0}, node.endpoint()};
        if (request.index() == 0) return carrier_answer;
        if (request.index() == 2) return chord::chord_message(config::configuration{});
        return chord::chord_message(chord::arc{self, self, self});
    };
    // Its single node sends every request elsewhere, so routing asks the
    // known nodes for the owner.
    const chord::chord_message refused = chord::make_error_message(make_error_code(chord_error::wrong_peer));
    fake_node newer([&](const chord::chord_message& request) { return answer_as(newer, request, refused); });
    std::promise<void> asked, released;
    std::shared_future<void> release = released.get_future().share();
    // Only the first request to `slow` is held; later ones pass, and `asked` is set just once.
    std::once_flag held;
    fake_node slow([&](const chord::chord_message& request) {
        std::call_once(held, [&] {
            asked.set_value();
            release.wait();
        });
        return answer_as(newer, request, refused);
    });
    ASSERT_EQ(handle.connect("127.0.0.1", old_cluster.node.port()), 0);

    // Spells out a connect to two nodes. The first call replaces the known arcs, the second blocks
    // on `slow`, and `set_nodes` comes last, which leaves a stretch where the arcs are already new
    // but the full list of nodes is not yet in place.
    auto connecting = std::async(std::launch::async, [&] {
        api_handle::endpoint first, second;
        EXPECT_EQ(handle.connect_node("127.0.0.1", newer.port(), first, api_handle::known_arcs::replace), 0);
        EXPECT_EQ(handle.connect_node("127.0.0.1", slow.port(), second), 0);
        handle.set_nodes({first, second});
    });
    asked.get_future().wait();
    // The cached owner, node 20, answers wrong_peer, which forces a lookup among the known nodes.
    // Were the old node still listed, it would name itself, its arc would be cached and the next
    // carrier would go to it.
    handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply);
    // Has to come before `get`, since the connecting thread is still waiting for the answer of
    // `slow`.
    released.set_value();
    connecting.get();

    for (const chord::arc& arc : handle.arcs()) EXPECT_NE(arc.self.id, (id{7, 0, 0, 0}));
    EXPECT_EQ(old_cluster.carriers, 0);
}

// A node that lets the time-out pass may still carry the request out: even
// a read is not sent again, or each attempt would wait the whole time-out.
TEST_F(routing_test, a_timed_out_request_is_not_sent_again) {
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    std::atomic<int> calls{0};
    scripted_ring ring([&]() -> std::optional<chord::chord_message> {
        // The first request is held until the handle has given up on it.
        if (calls++ == 0) release.wait();
        return chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}});
    });
    // A short time-out, because the request really waits it out.
    api_handle fresh(std::chrono::seconds(1));
    ASSERT_EQ(fresh.connect("127.0.0.1", ring.node.port()), 0);
    // Passed as repeatable on purpose: the time-out check in `route_request` comes before the one
    // for `safe_to_repeat`, so even this request stops after one attempt.
    const int status = fresh.send_to_owner(id{1, 0, 0, 0}, get_request, 0, true, api_handle::status_only_reply);
    // The handler is still blocked on the first carrier and must be let go before `ring` is
    // destroyed at the end of the test.
    released.set_value();
    EXPECT_EQ(status, 10);
    EXPECT_EQ(ring.carriers, 1);
}

// An operation whose deadline passed before its owner was asked (a read
// that spent it on a copy) sends nothing, and keeps the owner's arc: the
// owner never failed.
TEST_F(routing_test, a_passed_deadline_sends_nothing_and_keeps_the_owners_arc) {
    scripted_ring ring([] {
        return std::optional(chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}}));
    });
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // The earlier of this deadline and the handle's own applies. The loop tests it before looking
    // up an owner, so it ends with a time-out, status 10, and with nothing changed in the cache to
    // write back.
    EXPECT_EQ(handle.send_to_owner(id{1, 0, 0, 0}, get_request, 0, true, api_handle::status_only_reply, passed),
              10);
    EXPECT_EQ(ring.carriers, 0);
    std::vector<id> cached;
    for (const chord::arc& arc : handle.arcs()) cached.push_back(arc.self.id);
    EXPECT_EQ(cached, (std::vector<id>{id{7, 0, 0, 0}}));
}

// The same for a request sent to a node directly (a read's copy, when
// choosing it used up the copy's share of the time-out): the node was not
// asked, so it keeps its arc.
TEST_F(routing_test, a_passed_deadline_sends_nothing_to_a_node_and_keeps_its_arc) {
    scripted_ring ring([] {
        return std::optional(chord::chord_message(chord::chord_carrier_reply{node_info{}, 0, network::node_reply_ok{}}));
    });
    ASSERT_EQ(handle.connect("127.0.0.1", ring.node.port()), 0);
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // `send_to_node` forgets a node whose exchange fails. The deadline is tested before the
    // exchange, so this time-out returns 10 without reaching that step.
    EXPECT_EQ(handle.send_to_node(ring.arc().self, id{1, 0, 0, 0}, get_request, 0, api_handle::status_only_reply,
                                  passed),
              10);
    EXPECT_EQ(ring.carriers, 0);
    std::vector<id> cached;
    for (const chord::arc& arc : handle.arcs()) cached.push_back(arc.self.id);
    EXPECT_EQ(cached, (std::vector<id>{id{7, 0, 0, 0}}));
}

// The connection check comes before any routing, so 27 is returned without a node being needed.
TEST_F(routing_test, not_connected) {
    EXPECT_EQ(handle.send_to_owner(id{1, 0, 0, 0}, remove_request, 0, false, api_handle::status_only_reply), 27);
}

TEST_F(routing_test, a_slow_connect_does_not_hold_up_requests) {
    testing::memory_node node;
    ASSERT_EQ(handle.connect("127.0.0.1", node.port()), 0);

    // A second node that answers its configuration only when released.
    std::promise<void> asked, released;
    std::shared_future<void> release = released.get_future().share();
    // Answers the arc at once and holds the next request, so the connect stalls halfway, after it
    // has reached the node but before it has a configuration.
    fake_node slow([&](const chord::chord_message& request) -> std::optional<chord::chord_message> {
        if (request.index() == 1) {
            const node_info self{id{9, 0, 0, 0}, slow.endpoint()};
            return chord::chord_message(chord::arc{self, self, self});
        }
        asked.set_value();
        release.wait();
        return chord::chord_message(config::configuration{});
    });
    std::thread connecting([&] {
        api_handle::endpoint resolved;
        handle.connect_node("127.0.0.1", slow.port(), resolved);
    });
    asked.get_future().wait();

    auto request = std::async(std::launch::async, [&] {
        return handle.send_to_owner(id{1, 0, 0, 0}, get_request, 0, true, api_handle::status_only_reply);
    });
    // Three seconds is less than the handle's time-out of five. If the connect blocked other
    // requests while it waits, this one could not finish in time, as `slow` is released only
    // afterwards.
    const bool answered = request.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Released and joined before the result is checked, so that a failed expectation cannot leave
    // the connecting thread blocked.
    released.set_value();
    connecting.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(request.get(), 8);
}

}  // namespace
}  // namespace kel
