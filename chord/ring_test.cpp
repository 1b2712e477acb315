// The ring's algorithms over in-process nodes: lookups against a brute-force
// owner, joining and its refusals, stabilization to a consistent ring.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "chord/testing/in_process_ring.hpp"
#include "core/errors.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <random>

namespace kel::chord {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::in_process_ring;

id random_id(std::mt19937_64& engine) { return id{engine(), engine(), engine(), engine()}; }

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

TEST(ChordLookup, FindSuccessorAnswersTheBruteForceOwnerOverRandomRings) {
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

TEST(ChordJoin, NodesJoiningThroughTheFirstStabilizeIntoOneRing) {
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

TEST(ChordJoin, JoiningAnAlonePeerFillsFingersFromIt) {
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

TEST(ChordJoin, RefusalsLeaveTheNodeAlone) {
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

TEST(ChordStabilization, ASuccessorThatDoesNotKnowItsPredecessorIsKeptAndNotified) {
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

TEST(ChordExchange, OnlyAKnownIdentifierIsTheOwnNode) {
    const tcp::endpoint somewhere(make_address("127.0.0.1"), 2836);
    EXPECT_TRUE(is_own_node({id{1, 0, 0, 0}, {}}, {id{1, 0, 0, 0}, somewhere}));
    EXPECT_FALSE(is_own_node({id{1, 0, 0, 0}, {}}, {id{2, 0, 0, 0}, somewhere}));
    // A bootstrapping peer, known by its endpoint only.
    EXPECT_FALSE(is_own_node({id{}, somewhere}, {id{}, somewhere}));
}

}  // namespace
}  // namespace kel::chord
