// The ring's algorithms over in-process nodes: lookups against a brute-force
// owner, joining and its refusals, stabilization to a consistent ring.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "chord/testing/ids.hpp"
#include "chord/testing/in_process_ring.hpp"
#include "core/errors.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::in_process_ring;
using testing::top_id;

id random_id(std::mt19937_64& engine) { return id{engine(), engine(), engine(), engine()}; }

// Nodes at 1, 2 and 3 (× 2^192), linked as one ring.
struct three_node_ring {
    three_node_ring() { ring.link_correctly(); }

    in_process_ring ring;
    node& a = ring.add(top_id(1));
    node& b = ring.add(top_id(2));
    node& c = ring.add(top_id(3));
};

// Runs find_predecessor(t) on `asker`; a walk that has not ended after ten
// seconds is cut short by the asker's stop signal (its result then tells).
boost::system::error_code bounded_find_predecessor(node& asker, const id& t, arc& out) {
    auto walk = std::async(std::launch::async, [&] { return asker.find_predecessor(t, out); });
    if (walk.wait_for(std::chrono::seconds(10)) != std::future_status::ready) asker.abandon_peer_requests();
    return walk.get();
}

enum class fingers { reset, random_nodes, fixed };

// Fingers that are the node's own arc, arcs of arbitrary nodes, or repaired
// by fix_fingers: lookups are right in every case, only their length differs.
void prepare_fingers(in_process_ring& ring, fingers kind, std::mt19937_64& engine) {
    for (auto& n : ring.nodes) {
        if (kind == fingers::reset) continue;
        if (kind == fingers::fixed) {
            ASSERT_FALSE(n->fix_fingers());
            continue;
        }
        finger_table table = n->get_fingers();
        for (auto& entry : table) entry.node = ring.nodes[engine() % ring.nodes.size()]->get_arc();
        n->set_fingers(table.data(), table.data() + table.size());
    }
}

TEST(chord_lookup, find_successor_answers_the_brute_force_owner_over_random_rings) {
    std::mt19937_64 engine(20261213);
    for (const fingers kind : {fingers::reset, fingers::random_nodes, fingers::fixed}) {
        for (int round = 0; round < 12; ++round) {
            in_process_ring ring;
            const std::size_t size = 1 + engine() % 16;
            for (std::size_t i = 0; i < size; ++i) ring.add(random_id(engine));
            ring.link_correctly();
            prepare_fingers(ring, kind, engine);
            if (kind == fingers::fixed) {
                for (const auto& n : ring.nodes) {
                    for (const auto& entry : n->get_fingers()) {
                        ASSERT_EQ(entry.node.self.id, ring.owner_of(entry.start).get_self().id);
                    }
                }
            }
            for (int lookup = 0; lookup < 40; ++lookup) {
                // Targets on node ids and just past them as well as anywhere.
                auto& asker = *ring.nodes[engine() % size];
                const id near = ring.nodes[engine() % size]->get_self().id;
                const id targets[] = {random_id(engine), near, near + id{1, 0, 0, 0}};
                for (const id& t : targets) {
                    arc found;
                    ASSERT_FALSE(asker.find_successor(t, found)) << "ring of " << size;
                    const auto& owner = ring.owner_of(t);
                    EXPECT_EQ(found, owner.get_arc()) << "ring of " << size << ", fingers " << static_cast<int>(kind);
                    EXPECT_TRUE(found.is_responsible_for(t));
                }
            }
        }
    }
}

// A transport on which one node answers every closest-preceding-finger
// question with a given arc, as a confused or lying peer might.
class finger_lying_transport final : public peer_transport {
public:
    finger_lying_transport(peer_transport& honest, const tcp::endpoint& liar, const arc& lie)
        : honest_(honest), liar_(liar), lie_(lie) {}

    network::reply_result exchange(const tcp::endpoint& peer, const chord_message& request, const stop_signal& stop,
                                   std::chrono::milliseconds time_limit) override {
        if (peer == liar_ && std::holds_alternative<chord_request_closest_preceding_finger>(request)) {
            return {{}, lie_, {}};
        }
        return honest_.exchange(peer, request, stop, time_limit);
    }
    void forget(const tcp::endpoint& peer) override { honest_.forget(peer); }
    boost::system::error_code send_async(const tcp::endpoint& peer, network::forwarded_request request) override {
        return honest_.send_async(peer, std::move(request));
    }

private:
    peer_transport& honest_;
    const tcp::endpoint liar_;
    const arc lie_;
};

TEST(chord_lookup, a_finger_naming_the_asker_makes_the_walk_step_to_the_successor) {
    in_process_ring ring;
    auto& a = ring.add(top_id(1));
    auto& b = ring.add(top_id(2));
    auto& c = ring.add(top_id(3));
    ring.add(top_id(4));
    ring.link_correctly();
    finger_lying_transport lying(ring.transport, b.get_self().endpoint, a.get_arc());
    a.set_transport(lying);
    arc found;
    ASSERT_FALSE(bounded_find_predecessor(a, top_id(3) + id{0, 0, 0x8000000000000000ull, 0}, found));
    EXPECT_EQ(found.self.id, c.get_self().id);
}

TEST(chord_lookup, a_walk_led_back_to_the_asker_ends_after_one_revolution) {
    in_process_ring ring;
    auto& a = ring.add(top_id(1));
    auto& b = ring.add(top_id(2));
    a.set_neighbours(b.get_self());
    b.set_neighbours(a.get_self());
    // b's stale successor: another node's id at a's endpoint.
    b.set_successor(node_info{top_id(3), a.get_self().endpoint});
    arc found;
    EXPECT_EQ(bounded_find_predecessor(a, top_id(5), found), make_error_code(chord_error::node_not_found));
}

TEST(chord_join, nodes_joining_through_the_first_stabilize_into_one_ring) {
    std::mt19937_64 engine(7);
    in_process_ring ring;
    ring.add(random_id(engine));
    const tcp::endpoint first = ring.nodes[0]->get_self().endpoint;
    for (int i = 0; i < 7; ++i) {
        auto& joiner = ring.add(random_id(engine));
        ASSERT_FALSE(joiner.join(first));
        EXPECT_FALSE(is_alone(joiner.get_arc()));
    }
    for (int round = 0; round < 40 && !ring.consistent(); ++round) {
        for (auto& n : ring.nodes) {
            bool changed = false;
            n->stabilize_successor(changed);
            n->check_predecessor();
        }
    }
    ASSERT_TRUE(ring.consistent());
    for (const auto& n : ring.nodes) {
        ASSERT_FALSE(n->fix_fingers());
        arc found;
        const id t = random_id(engine);
        ASSERT_FALSE(n->find_successor(t, found));
        EXPECT_EQ(found.self.id, ring.owner_of(t).get_self().id);
    }
}

TEST(chord_join, joining_an_alone_peer_fills_fingers_from_it) {
    in_process_ring ring;
    auto& peer = ring.add(id{0, 0, 0, 0x9000000000000000ull});
    auto& joiner = ring.add(id{0, 0, 0, 0x1000000000000000ull});
    ASSERT_FALSE(joiner.join(peer.get_self().endpoint));
    const arc own = joiner.get_arc();
    EXPECT_EQ(own.predecessor.id, peer.get_self().id);
    EXPECT_EQ(own.successor.id, peer.get_self().id);
    // Every start lies in ]joiner; peer] or ]peer; joiner]: the peer owns
    // all of them while it is alone.
    for (const auto& entry : joiner.get_fingers()) EXPECT_EQ(entry.node.self.id, peer.get_self().id);
}

TEST(chord_join, refusals_leave_the_node_alone) {
    in_process_ring ring;
    auto& member = ring.add(id{0, 0, 0, 5}, 2);
    auto& joiner = ring.add(id{0, 0, 0, 9});
    config::configuration unbound_configuration;
    unbound_configuration.local.chord.node_id = id{0, 0, 0, 11};
    node unbound(unbound_configuration);
    unbound.set_transport(ring.transport);

    const tcp::endpoint nobody(make_address("127.0.0.1"), 19999);
    struct refusal {
        const char* name;
        node& who;
        tcp::endpoint peer;
        boost::system::error_code expected;
    } cases[] = {
        {"not bound", unbound, member.get_self().endpoint, boost::asio::error::not_connected},
        {"unspecified peer", joiner, tcp::endpoint(make_address("0.0.0.0"), 2836),
         make_error_code(boost::system::errc::invalid_argument)},
        {"port zero", joiner, tcp::endpoint(make_address("127.0.0.1"), 0),
         make_error_code(boost::system::errc::invalid_argument)},
        {"itself", joiner, joiner.get_self().endpoint, make_error_code(boost::system::errc::invalid_argument)},
        {"no peer answering", joiner, nobody, boost::asio::error::connection_refused},
        {"a ring with another replication factor", joiner, member.get_self().endpoint,
         make_error_code(chord_error::topology_mismatch)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.who.join(c.peer), c.expected) << c.name;
        EXPECT_TRUE(is_alone(c.who.get_arc())) << c.name;
    }
}

TEST(chord_stabilization, a_successor_that_does_not_know_its_predecessor_is_kept_and_notified) {
    in_process_ring ring;
    auto& a = ring.add(id{0, 0, 0, 1});
    auto& b = ring.add(id{0, 0, 0, 2});
    ring.link_correctly();
    ASSERT_TRUE(b.invalidate_predecessor(a.get_self()));
    bool changed = true;
    EXPECT_FALSE(a.stabilize_successor(changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(a.successor_info().id, b.get_self().id);
    EXPECT_TRUE(b.predecessor_info().has_endpoint());
    EXPECT_TRUE(ring.consistent());
}

TEST(chord_stabilization, a_predecessor_naming_another_successor_fails_the_check) {
    three_node_ring three;
    EXPECT_FALSE(three.b.check_predecessor());
    three.a.set_successor(three.c.get_self());
    EXPECT_EQ(three.b.check_predecessor(), make_error_code(chord_error::ring_unstable));
}

TEST(chord_stabilization, a_successor_that_does_not_answer_is_dropped) {
    three_node_ring three;
    three.ring.transport.detach(three.b.get_self().endpoint);
    three.a.stabilize();
    EXPECT_NE(three.a.successor_info().id, three.b.get_self().id);
}

// Around a node that stops answering (frozen, or gone), its predecessor
// takes the next node that answers as successor, so that its own range stays
// served, and does not take the silent node back on that node's word; the
// node after the silent one takes the node before it as predecessor, not
// itself, on that node's notice (after a probe of the silent one), not at
// its own next pass. Once the silent node answers again, both take it back.
TEST(chord_stabilization, a_silent_node_is_routed_around_and_taken_back_once_it_answers) {
    in_process_ring ring;
    node& a = ring.add(top_id(1));
    node& b = ring.add(top_id(2));
    node& c = ring.add(top_id(3));
    ring.add(top_id(4));
    ring.link_correctly();
    ring.transport.detach(b.get_self().endpoint);

    EXPECT_FALSE(a.stabilize());
    EXPECT_EQ(a.successor_info().id, c.get_self().id) << "c still names b as its predecessor";
    EXPECT_TRUE(a.get_arc().is_valid());
    EXPECT_EQ(c.predecessor_info().id, a.get_self().id) << "a's notice";
    EXPECT_FALSE(c.stabilize());
    EXPECT_EQ(c.predecessor_info().id, a.get_self().id);
    EXPECT_TRUE(c.get_arc().is_valid());

    ring.transport.attach(b);
    EXPECT_FALSE(b.stabilize());
    EXPECT_EQ(c.predecessor_info().id, b.get_self().id);
    EXPECT_FALSE(a.stabilize());
    EXPECT_EQ(a.successor_info().id, b.get_self().id);
    EXPECT_TRUE(ring.consistent());
}

TEST(chord_stabilization, a_failed_finger_lookup_takes_the_previous_fingers_node) {
    three_node_ring three;
    auto& [ring, a, b, c] = three;
    ASSERT_FALSE(a.fix_fingers());
    finger_table table = a.get_fingers();
    ASSERT_EQ(table[193].node.self.id, c.get_self().id);
    // A wrong first finger, so that the pass has a change to store.
    table[0].node = c.get_arc();
    a.set_fingers(table.data(), table.data() + table.size());

    ring.transport.detach(c.get_self().endpoint);
    EXPECT_FALSE(a.fix_fingers());
    table = a.get_fingers();
    EXPECT_EQ(table[0].node.self.id, b.get_self().id);
    EXPECT_EQ(table[193].node.self.id, b.get_self().id) << "the lookup of finger 193 failed";
}

// A notice is adopted only from a node between the predecessor and the node
// that answers as itself and names the node as its successor.
TEST(chord_stabilization, a_predecessor_notice_is_checked_with_the_candidate) {
    in_process_ring ring;
    auto& a = ring.add(top_id(1));
    auto& b = ring.add(top_id(2));
    auto& c = ring.add(top_id(4));
    auto& d = ring.add(top_id(3));
    ring.link_correctly();
    const node_info true_predecessor = d.get_self();
    const tcp::endpoint nobody(make_address("127.0.0.1"), 19999);
    struct notice {
        const char* name;
        node_info candidate;
        bool adopted;
    } cases[] = {
        {"nobody at the endpoint", {top_id(3) + id{0, 0, 1, 0}, nobody}, false},
        {"a live node under another id", {top_id(3) + id{0, 0, 1, 0}, a.get_self().endpoint}, false},
        {"a node outside ]predecessor; self[", b.get_self(), false},
        {"the predecessor again", true_predecessor, false},
    };
    for (const auto& n : cases) {
        node_info previous;
        EXPECT_EQ(c.notified_by(n.candidate, previous), n.adopted) << n.name;
        EXPECT_EQ(c.predecessor_info().id, true_predecessor.id) << n.name;
    }
    // A node between that names another successor, then one that names c.
    auto& joiner = ring.add(top_id(3) + id{0, 0, 1, 0});
    joiner.set_neighbours(d.get_self());
    node_info previous;
    EXPECT_FALSE(c.notified_by(joiner.get_self(), previous));
    joiner.set_successor(c.get_self());
    EXPECT_TRUE(c.notified_by(joiner.get_self(), previous));
    EXPECT_EQ(previous.id, true_predecessor.id);
    EXPECT_EQ(c.predecessor_info().id, joiner.get_self().id);
    // A predecessor whose endpoint was dropped is taken back.
    ASSERT_TRUE(c.invalidate_predecessor(joiner.get_self()));
    EXPECT_TRUE(c.notified_by(joiner.get_self(), previous));
}

// Nodes 1, 2, 3 and 4 with factor 2, 4 back after a stop: once 1 takes it
// back as its predecessor, 2 no longer answers replica reads of ]3; 4],
// whose writes 4 now copies to 1 alone, from 1's next replication request
// (the pass that the notice asks for) on.
TEST(chord_stabilization, a_closer_predecessor_narrows_what_the_successor_keeps_on_its_next_word) {
    in_process_ring ring;
    auto& a = ring.add(top_id(1), 2);
    auto& b = ring.add(top_id(2), 2);
    auto& c = ring.add(top_id(3), 2);
    auto& back = ring.add(top_id(4), 2);
    ring.link_correctly();
    node_info previous;
    ASSERT_TRUE(a.invalidate_predecessor(back.get_self()));
    ASSERT_TRUE(a.predecessor_changed(c.get_self(), previous));
    // Nodes in one process have no kernel to run the copy itself: the
    // request fails once b has taken note of it, and the copies' arrival is
    // told by hand.
    a.request_successor_replication();
    b.copies_arrived(a.get_self(), interval{c.get_self().id, a.get_self().id}, std::chrono::steady_clock::now());
    ASSERT_TRUE(b.holds_copy(top_id(4))) << "]3; 1] while 4 was away";

    EXPECT_TRUE(a.notified_by(back.get_self(), previous));
    a.request_successor_replication();
    EXPECT_FALSE(b.holds_copy(top_id(4)));
    EXPECT_TRUE(b.holds_copy(top_id(1)));
}

// A ring of two with factor 2, 2 back after a stop: 1 asks it to keep
// ]2; 1], the whole ring beside its own range. 2 answers replica reads of
// 1's range only once the copies have arrived: until then its store holds
// what it had before the stop.
TEST(chord_stabilization, a_node_back_in_a_ring_of_two_keeps_only_its_range_until_the_copies_arrive) {
    in_process_ring ring;
    auto& a = ring.add(top_id(1), 2);
    auto& back = ring.add(top_id(2), 2);
    ring.link_correctly();
    a.request_successor_replication();
    EXPECT_TRUE(back.holds_copy(top_id(2)));
    EXPECT_FALSE(back.holds_copy(top_id(1))) << "1's range before its copies arrived";
    back.copies_arrived(a.get_self(), interval{back.get_self().id, a.get_self().id}, std::chrono::steady_clock::now());
    EXPECT_TRUE(back.holds_copy(top_id(1)));
}

// An error reply is an answer from a peer in a wrong state: its pooled
// connections are dropped so that the next request starts afresh.
TEST(chord_exchange, a_peer_that_replied_an_error_is_forgotten) {
    struct owner_stub final : exchange_owner {
        node_info own_info() const override { return {top_id(1), {}}; }
        network::reply_result exchange(const tcp::endpoint&, const chord_message&) override {
            return {{}, make_error_message(make_error_code(chord_error::wrong_peer)), {}};
        }
        void forget(const tcp::endpoint& peer) override { forgotten.push_back(peer); }
        chord_message answer_locally(chord_message request) override { return request; }
        std::vector<tcp::endpoint> forgotten;
    } owner;
    const node_info peer{top_id(2), tcp::endpoint(make_address("127.0.0.1"), 2836)};
    arc out;
    EXPECT_EQ(request_reply(owner, peer, chord_request_ping{}, out), make_error_code(chord_error::wrong_peer));
    EXPECT_EQ(owner.forgotten, std::vector<tcp::endpoint>{peer.endpoint});
}

TEST(chord_exchange, only_a_known_identifier_is_the_own_node) {
    const tcp::endpoint somewhere(make_address("127.0.0.1"), 2836);
    EXPECT_TRUE(is_own_node({id{1, 0, 0, 0}, {}}, {id{1, 0, 0, 0}, somewhere}));
    EXPECT_FALSE(is_own_node({id{1, 0, 0, 0}, {}}, {id{2, 0, 0, 0}, somewhere}));
    // A bootstrapping peer, known by its endpoint only.
    EXPECT_FALSE(is_own_node({id{}, somewhere}, {id{}, somewhere}));
}

}  // namespace
}  // namespace kel::chord
