// The arrival rules in one place: for each way a node came to hold part of
// the ring as arriving (a join, a lost predecessor, a pause, the loss of its
// only peer), what a client's statement about an entry is answered.
//
// Node 50, replication factor 2; its predecessor 30 (or 90 in a ring of
// two) and its successor 90.
// The store holds 40 (the node's own range), 20 (the range before 30) and 70
// (the successor's range); 41, 21 and 71 are entries it lacks. The
// successor holds 22, a write its predecessor copied past the node, and 42,
// and cannot tell about 23 and 43; it names the node as its predecessor.
#include "chord/arc.hpp"
#include "chord/arrival_check.hpp"
#include "chord/testing/bound_node.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kel::chord {
namespace {

using testing::bound_node;
using testing::entry_peer;
using testing::top_id;
using testing::top_node;

enum class answer {
    answered,
    refused,             // "ring unstable" (18), without running
    refused_if_missing,  // run; "not found" becomes "ring unstable"
    sent_on,             // not this node's: the client asks the owner
};

std::ostream& operator<<(std::ostream& os, answer value) {
    constexpr const char* names[] = {"answered", "refused", "refused if missing", "sent on"};
    return os << names[static_cast<int>(value)];
}

// What the node answers `carrier`, as its request stage admits it and then
// asks the arrival rules, where it may wait on a peer.
answer answer_to(node& ring, const chord_carrier_request& carrier) {
    const arc own = ring.get_arc();
    if (!own.is_valid()) return answer::refused;
    const bool checked = (carrier.flags & carrier_flags::skip_interval_check) == 0;
    if (checked && !own.is_responsible_for(carrier.target)) return answer::sent_on;
    switch (arrival_wait_for(ring, carrier, true)) {
    case arrival_wait::always:
    case arrival_wait::after_question:
        return answer::refused;
    case arrival_wait::if_not_found:
        return answer::refused_if_missing;
    case arrival_wait::none:
        break;
    }
    return answer::answered;
}

// Ways into the state under test, from node 50 bound and alone.
void settled(bound_node& n) { n.place_between_30_and_90(); }

void joined(bound_node& n) { n.ring.set_neighbours(top_node(90, 2)); }

void lost_predecessor(bound_node& n) {
    n.place_between_30_and_90();
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(30, 1)));
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(10, 3), previous));
}

// The predecessor's word, and the pull of its copies asked for then.
void copies_of(bound_node& n, const node_info& predecessor, const interval& asked) {
    const auto now = std::chrono::steady_clock::now();
    n.ring.asked_to_replicate(predecessor, asked);
    n.ring.copies_arrived(predecessor, asked, now + std::chrono::seconds(1));
}

void lost_predecessor_kept_as_copies(bound_node& n) {
    n.place_between_30_and_90();
    copies_of(n, top_node(30, 1), interval{top_id(10), top_id(30)});
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(30, 1)));
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(10, 3), previous));
}

// The predecessor check fails, no other predecessor is found and the node
// makes itself its predecessor; the next pass finds 10.
void predecessor_reset_then_found(bound_node& n) {
    n.place_between_30_and_90();
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(30, 1)));
    ASSERT_TRUE(n.ring.predecessor_changed(n.ring.get_self(), previous));
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(10, 3), previous));
}

// Neither neighbour is left: the older way, through the predecessor check.
void left_alone_by_both(bound_node& n) {
    node_info previous;
    n.ring.set_successor(n.ring.get_self());
    ASSERT_TRUE(n.ring.invalidate_predecessor(n.ring.predecessor_info()));
    ASSERT_TRUE(n.ring.predecessor_changed(n.ring.get_self(), previous));
}

// Ring of two with factor 2: 90 asked the node to keep ]50; 90] as well.
void settled_in_ring_of_two(bound_node& n) {
    node_info previous;
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(90, 2), previous));
    n.ring.set_successor(top_node(90, 2));
    copies_of(n, top_node(90, 2), interval{top_id(50), top_id(90)});
}

void paused(bound_node& n) {
    n.place_between_30_and_90();
    n.ring.notice_pause();
}

void paused_in_ring_of_two(bound_node& n) {
    settled_in_ring_of_two(n);
    n.ring.notice_pause();
}

// The predecessor's next word brings the copies of its range again.
void paused_in_ring_of_two_then_copies_brought(bound_node& n) {
    paused_in_ring_of_two(n);
    copies_of(n, top_node(90, 2), interval{top_id(50), top_id(90)});
}

// A pull of 90's copies was asked for before the pause and ends after 90
// asked again: it listed what 90 held before.
void paused_in_ring_of_two_then_an_older_pull_ends(bound_node& n) {
    node_info previous;
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(90, 2), previous));
    n.ring.set_successor(top_node(90, 2));
    const interval asked{top_id(50), top_id(90)};
    const auto before_pause = std::chrono::steady_clock::now();
    n.ring.asked_to_replicate(top_node(90, 2), asked);
    n.ring.notice_pause();
    n.ring.asked_to_replicate(top_node(90, 2), asked);
    n.ring.copies_arrived(top_node(90, 2), asked, before_pause);
}


// The predecessor check fails first, then the successor is lost.
void joined_then_predecessor_then_successor_lost(bound_node& n) {
    joined(n);
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(90, 2)));
    ASSERT_TRUE(n.ring.predecessor_changed(n.ring.get_self(), previous));
    n.ring.successor_lost(top_node(90, 2));
}

// The first pass found predecessor 30.
void found_predecessor(bound_node& n) {
    if (n.ring.predecessor_info().id == top_id(30)) return;
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(n.ring.predecessor_info()));
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(30, 1), previous));
}

// Then both neighbours named the node, and its pull began.
void taken_back(bound_node& n) {
    ASSERT_NO_FATAL_FAILURE(found_predecessor(n));
    ASSERT_FALSE(n.ring.pull_arriving_range());
    ASSERT_FALSE(n.pulls.started.empty());
}

void joined_and_taken_back(bound_node& n) {
    joined(n);
    taken_back(n);
}

void paused_and_taken_back(bound_node& n) {
    paused(n);
    taken_back(n);
}

// Its own range arrived after the pause; its copies of 90's did not.
void paused_in_ring_of_two_then_own_range_arrived(bound_node& n) {
    paused_in_ring_of_two(n);
    ASSERT_FALSE(n.ring.pull_arriving_range());
    ASSERT_EQ(n.pulls.started.size(), 2u) << "its own range and 90's";
    for (auto& pull : n.pulls.started) {
        pull.done(pull.range.end == top_id(50) ? arrival_outcome::complete : arrival_outcome::incomplete);
    }
    n.pulls.started.clear();
}

void lost_only_peer(bound_node& n, void (*before)(bound_node&)) {
    before(n);
    n.ring.successor_lost(top_node(90, 2));
}

struct rule {
    const char* state;
    void (*enter)(bound_node&);
    const char* statement;
    std::uint64_t target;
    answer expected;
};

chord_carrier_request statement(const char* name, std::uint64_t target) {
    const std::string text = name;
    const std::uint64_t replica = text == "replica read" ? carrier_flags::skip_interval_check : 0;
    network::node_message request = network::node_request_get{};
    if (text == "put") request = network::node_request_put{};
    if (text == "update") request = network::node_request_update{};
    if (text == "update with expiry") request = network::node_request_update{{}, {}, 1};
    if (text == "removal") request = network::node_request_remove{};
    if (text == "update-if") request = network::node_request_compare_and_swap{};
    if (text == "removal-if") request = network::node_request_remove_if{};
    if (text == "update answering the old") request = network::node_request_get_update{};
    if (text == "removal answering the old") request = network::node_request_get_remove{};
    return chord_carrier_request(node_info{}, top_id(target), replica, std::move(request), 1, 0, 0);
}

TEST(arrival_rules, what_a_node_answers_in_each_state) {
    using a = answer;
    const auto alone_after_join = [](bound_node& n) { lost_only_peer(n, joined); };
    const auto alone_after_pause = [](bound_node& n) { lost_only_peer(n, paused_in_ring_of_two); };
    const auto alone_settled = [](bound_node& n) { lost_only_peer(n, settled_in_ring_of_two); };
    const auto alone_after_own_range = [](bound_node& n) {
        lost_only_peer(n, paused_in_ring_of_two_then_own_range_arrived);
    };
    const auto alone_after_arrival = [](bound_node& n) {
        lost_only_peer(n, [](bound_node& m) {
            joined(m);
            ASSERT_FALSE(m.ring.pull_arriving_range());
            m.pulls.end_all(arrival_outcome::complete);
            ASSERT_FALSE(m.ring.arriving());
        });
    };
    const std::vector<rule> rules = {
        {"settled", settled, "read", 40, a::answered},
        {"settled", settled, "replica read", 40, a::answered},
        {"settled", settled, "replica read", 70, a::refused},  // a copy it does not keep
        {"settled", settled, "read", 70, a::sent_on},
        {"settled", settled, "put", 41, a::answered},
        {"settled", settled, "update with expiry", 41, a::answered},
        {"settled", settled, "removal", 40, a::answered},

        // Its successor answers ]90; 50] until it takes the node back.
        {"joined", joined, "read", 40, a::refused},
        {"joined", joined, "replica read", 40, a::refused},
        {"joined", joined, "put", 41, a::refused},
        {"joined", joined, "removal", 40, a::refused},
        {"joined", joined, "read", 70, a::sent_on},
        {"joined", joined, "replica read", 70, a::refused},
        // Once its successor has taken it back, an entry of its own range is
        // brought from there first; writes still wait for the whole range.
        {"joined, taken back", joined_and_taken_back, "read", 40, a::answered},
        {"joined, taken back", joined_and_taken_back, "read", 41, a::answered},
        {"joined, taken back", joined_and_taken_back, "read", 42, a::answered},
        {"joined, taken back", joined_and_taken_back, "read", 43, a::refused},
        {"joined, taken back", joined_and_taken_back, "replica read", 20, a::refused},
        {"joined, taken back", joined_and_taken_back, "put", 41, a::refused},
        {"joined, taken back", joined_and_taken_back, "removal", 40, a::refused},

        // Nobody else holds ]10; 30] any more; the own range stayed current.
        {"lost predecessor", lost_predecessor, "read", 40, a::answered},
        {"lost predecessor", lost_predecessor, "put", 41, a::answered},
        {"lost predecessor", lost_predecessor, "read", 20, a::refused},
        {"lost predecessor", lost_predecessor, "replica read", 20, a::refused},
        {"lost predecessor", lost_predecessor, "removal", 20, a::answered},
        {"lost predecessor", lost_predecessor, "removal", 21, a::refused_if_missing},
        {"lost predecessor", lost_predecessor, "put", 21, a::refused},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "read", 20, a::refused},
        // Only a write copied past the node could have left an entry
        // elsewhere: the successor is asked.
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "put", 21, a::answered},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "put", 22, a::refused},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "put", 23, a::refused},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "put", 20, a::answered},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "update-if", 20, a::refused},
        {"lost predecessor", lost_predecessor, "update-if", 20, a::refused},
        {"lost predecessor", lost_predecessor, "removal-if", 20, a::refused},
        {"lost predecessor", lost_predecessor, "update answering the old", 20, a::refused},
        {"lost predecessor", lost_predecessor, "removal answering the old", 20, a::refused},
        {"lost predecessor", lost_predecessor, "update-if", 40, a::answered},
        // Alone, it answers what it held current, and the lost one's range
        // had not arrived.
        {"lost predecessor, then both", [](bound_node& n) { lost_predecessor(n); left_alone_by_both(n); }, "read", 20,
         a::refused},
        {"lost predecessor, then both", [](bound_node& n) { lost_predecessor(n); left_alone_by_both(n); }, "read", 40,
         a::answered},
        // A lookup that failed once left the node its own predecessor; the
        // one found next brings the lost one's range.
        {"predecessor reset, then found", predecessor_reset_then_found, "read", 20, a::refused},
        {"predecessor reset, then found", predecessor_reset_then_found, "put", 21, a::refused},
        {"predecessor reset, then found", predecessor_reset_then_found, "read", 40, a::answered},
        // A removal record proves nothing of a write that went past the node.
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "put", 24, a::refused},
        // An update with an expiry that finds nothing would leave no record
        // of the entry on its way once it expired: it waits as a put does.
        // Without an expiry it writes a version newer than that entry.
        {"lost predecessor", lost_predecessor, "update with expiry", 20, a::answered},
        {"lost predecessor", lost_predecessor, "update with expiry", 21, a::refused},
        {"lost predecessor", lost_predecessor, "update", 21, a::answered},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "update with expiry", 21, a::answered},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "update with expiry", 22, a::refused},
        {"lost predecessor kept as copies", lost_predecessor_kept_as_copies, "update with expiry", 24, a::refused},

        // Peers took writes without it: everything it holds arrives again.
        {"paused", paused, "read", 40, a::refused},
        {"paused", paused, "replica read", 40, a::refused},
        {"paused", paused, "put", 41, a::refused},
        {"paused", paused, "removal", 40, a::refused},
        {"paused", paused, "read", 70, a::sent_on},
        {"paused, taken back", paused_and_taken_back, "read", 40, a::answered},
        {"paused, taken back", paused_and_taken_back, "put", 41, a::refused},

        // A ring of two keeps each node's copies of the other's range.
        {"ring of two", settled_in_ring_of_two, "replica read", 70, a::answered},
        {"ring of two", settled_in_ring_of_two, "read", 40, a::answered},
        {"ring of two, paused", paused_in_ring_of_two, "read", 40, a::refused},
        {"ring of two, paused", paused_in_ring_of_two, "replica read", 40, a::refused},
        {"ring of two, paused", paused_in_ring_of_two, "replica read", 70, a::refused},
        {"ring of two, paused", paused_in_ring_of_two, "read", 70, a::sent_on},
        // Everything it kept arrives again, its copies of 90's range too,
        // whatever 90's next word brings meanwhile.
        {"ring of two, paused, copies brought", paused_in_ring_of_two_then_copies_brought, "replica read", 70,
         a::refused},
        {"ring of two, paused, copies brought", paused_in_ring_of_two_then_copies_brought, "read", 40, a::refused},
        {"ring of two, paused, an older copy pull ends", paused_in_ring_of_two_then_an_older_pull_ends,
         "replica read", 70, a::refused},
        {"ring of two, paused, own range arrived", paused_in_ring_of_two_then_own_range_arrived, "read", 40,
         a::answered},
        {"ring of two, paused, own range arrived", paused_in_ring_of_two_then_own_range_arrived, "replica read", 70,
         a::refused},

        // The only peer lost: a settled node keeps answering...
        {"ring of two, peer lost", alone_settled, "read", 40, a::answered},
        {"ring of two, peer lost", alone_settled, "read", 70, a::answered},
        {"ring of two, peer lost", alone_settled, "put", 71, a::answered},
        {"ring of two, peer lost", alone_settled, "update with expiry", 71, a::answered},
        // ...and one whose range had not arrived waits for all of it.
        {"joined, peer lost", alone_after_join, "read", 40, a::refused},
        {"joined, peer lost", alone_after_join, "read", 70, a::refused},
        {"joined, peer lost", alone_after_join, "replica read", 70, a::refused},
        {"joined, peer lost", alone_after_join, "put", 41, a::refused},
        {"joined, peer lost", alone_after_join, "removal", 70, a::refused},
        {"joined, peer lost", [](bound_node& n) { joined(n); left_alone_by_both(n); }, "read", 70, a::refused},
        {"joined, predecessor then successor lost", joined_then_predecessor_then_successor_lost, "read", 70,
         a::refused},
        {"ring of two, paused, peer lost", alone_after_pause, "read", 40, a::refused},
        {"ring of two, paused, peer lost", alone_after_pause, "read", 70, a::refused},
        {"ring of two, paused, peer lost", alone_after_pause, "put", 71, a::refused},
        // Its own range arrived, its copies of the lost peer's did not: it
        // answers only the first.
        {"ring of two, paused, own range arrived, peer lost", alone_after_own_range, "read", 40, a::answered},
        {"ring of two, paused, own range arrived, peer lost", alone_after_own_range, "read", 70, a::refused},
        {"ring of two, paused, own range arrived, peer lost", alone_after_own_range, "put", 71, a::refused},
        {"ring of two, joined, arrived, peer lost", alone_after_arrival, "read", 40, a::answered},
        {"ring of two, joined, arrived, peer lost", alone_after_arrival, "read", 70, a::refused},
        {"ring of two, joined, arrived, peer lost", alone_after_arrival, "put", 71, a::refused},
    };
    entry_peer successor;
    successor.holds = {top_id(22), top_id(24), top_id(42)};
    successor.cannot_tell = {top_id(23), top_id(43)};
    successor.answers_pings = true;
    for (const rule& r : rules) {
        bound_node n(2);
        n.ring.set_transport(successor);
        n.pulls.held = {top_id(40), top_id(20), top_id(70)};
        n.pulls.records = {top_id(24)};
        ASSERT_NO_FATAL_FAILURE(r.enter(n)) << r.state;
        EXPECT_EQ(answer_to(n.ring, statement(r.statement, r.target)), r.expected)
            << r.state << ": " << r.statement << " of " << r.target;
    }
}

// A read of the own range waits for the successor's word (a successor
// that does not answer gives none), then brings the entry from it, unless
// the successor's own range is still arriving there; a change of the
// arriving part waits for the word again.
TEST(arrival_rules, a_read_brings_its_entry_from_the_successor_once_the_successor_took_the_node_back) {
    entry_peer successor;
    successor.holds = {top_id(42), top_id(44)};
    successor.arriving = {top_id(44)};
    bound_node n(2);
    n.ring.set_transport(successor);
    joined(n);
    ASSERT_NO_FATAL_FAILURE(found_predecessor(n));
    ASSERT_FALSE(n.ring.pull_arriving_range());
    EXPECT_FALSE(n.pulls.started.empty()) << "a successor that does not answer is left to the pull";
    EXPECT_EQ(answer_to(n.ring, statement("read", 42)), answer::refused) << "but gave no word";
    successor.answers_pings = true;
    successor.named_predecessor = top_node(30, 1);
    ASSERT_FALSE(n.ring.pull_arriving_range());
    EXPECT_EQ(answer_to(n.ring, statement("read", 42)), answer::refused) << "the successor names another node";
    successor.named_predecessor = top_node(50, 3000);
    ASSERT_FALSE(n.ring.pull_arriving_range());
    EXPECT_EQ(answer_to(n.ring, statement("read", 42)), answer::answered);
    EXPECT_EQ(n.pulls.kept, std::vector<id>{top_id(42)});
    EXPECT_EQ(answer_to(n.ring, statement("read", 44)), answer::refused) << "the successor's copy may be old";

    n.ring.notice_pause();
    EXPECT_EQ(answer_to(n.ring, statement("read", 42)), answer::refused) << "the part changed";
    ASSERT_FALSE(n.ring.pull_arriving_range()) << "the pull under way asks the neighbours again";
    EXPECT_EQ(answer_to(n.ring, statement("read", 42)), answer::answered);
}

// Before its first pass finds the predecessor the node takes ]90; 50] for
// its own: only a successor that took it as its successor too, in a ring of
// two, held all of that.
TEST(arrival_rules, a_read_before_the_predecessor_is_found_is_brought_only_in_a_ring_of_two) {
    entry_peer successor;
    successor.answers_pings = true;
    bound_node n(2);
    n.ring.set_transport(successor);
    joined(n);
    ASSERT_FALSE(n.ring.pull_arriving_range());
    EXPECT_EQ(answer_to(n.ring, statement("read", 20)), answer::refused) << "the range before a third node";
    successor.named_successor = top_node(50, 3000);
    ASSERT_FALSE(n.ring.pull_arriving_range());
    EXPECT_EQ(answer_to(n.ring, statement("read", 20)), answer::answered);
}

// The arrival of a node left alone before its range arrived ends only with
// what the first peer back brings. The peer, back on its own store and
// waiting for this node's range in turn, is not kept waiting: once this
// node found no one holding its part current, it lists what it holds to
// settle the part with the peer.
TEST(arrival_rules, a_node_left_alone_before_its_range_arrived_settles_with_a_returning_peer) {
    bound_node n;
    joined(n);
    const interval own{top_id(90), top_id(50)};
    EXPECT_TRUE(n.ring.refuses_listing(own, false)) << "a peer pulling from it would miss what the ring holds";
    n.ring.successor_lost(top_node(90, 2));
    EXPECT_FALSE(n.ring.pull_arriving_range());
    EXPECT_TRUE(n.pulls.started.empty()) << "nobody to pull from";

    node_info previous;
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(90, 2), previous));
    n.ring.set_successor(top_node(90, 2));
    ASSERT_TRUE(n.ring.arriving());
    EXPECT_TRUE(n.ring.refuses_listing(own, true)) << "it has not asked the peer yet";
    ASSERT_FALSE(n.ring.pull_arriving_range());
    ASSERT_EQ(n.pulls.started.size(), 1u) << "its own range; with factor 1 the peer's is not its to hold";
    EXPECT_EQ(n.pulls.started[0].source.asked.at(0).id, top_id(90));
    EXPECT_EQ(n.pulls.started[0].range.begin, top_id(90));
    EXPECT_EQ(n.pulls.started[0].range.end, top_id(50));
    EXPECT_FALSE(n.pulls.started[0].source.may_settle) << "it settles only once no holder held it current";
    n.pulls.end_all(arrival_outcome::no_current_holder);
    EXPECT_TRUE(n.ring.refuses_listing(own, false));
    EXPECT_FALSE(n.ring.refuses_listing(own, true)) << "it settles the part with the peer";

    ASSERT_FALSE(n.ring.pull_arriving_range());
    ASSERT_EQ(n.pulls.started.size(), 1u);
    EXPECT_TRUE(n.pulls.started[0].source.may_settle);
    n.pulls.end_all(arrival_outcome::complete);
    EXPECT_FALSE(n.ring.arriving());
}

// The node's predecessor 30 asked it to keep copies of ]from; 30] and sent
// it its writes there since; 30 is lost before those copies arrived, and
// the node's next predecessor is 10.
void lost_predecessor_copying_from(bound_node& n, std::uint64_t from) {
    n.ring.asked_to_replicate(top_node(30, 1), interval{top_id(from), top_id(30)});
    node_info previous;
    ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(30, 1)));
    ASSERT_TRUE(n.ring.predecessor_changed(top_node(10, 3), previous));
}

void joined_then_lost_predecessor(bound_node& n) {
    joined(n);
    ASSERT_NO_FATAL_FAILURE(found_predecessor(n));
    lost_predecessor_copying_from(n, 10);
}

// With a factor above 1 the node and the nodes after it took all of the
// lost predecessor's writes, and held its range before it joined. Where the
// node's copies of that range had not all arrived (its own range still
// arriving, or the predecessor's word not yet pulled), no other node holds
// the range current: the node settles it with the nodes after it, and does
// not wait for the lost one to come back. A range farther back, of a node
// lost with it or before it, only the lost nodes held: that waits for them.
TEST(arrival_rules, a_lost_predecessors_range_whose_copies_had_not_arrived_is_settled_with_the_successors) {
    struct way_in {
        const char* name;
        std::uint32_t factor;
        bool stored_before;
        void (*enter)(bound_node&);
        bool settles;
        bool asks_successor = settles;
    };
    const std::vector<way_in> ways = {
        {"settled", 2, true,
         [](bound_node& n) {
             settled(n);
             lost_predecessor_copying_from(n, 10);
         },
         true},
        {"its own range arriving", 2, true, joined_then_lost_predecessor, true},
        {"its own range arriving on an empty store", 2, false, joined_then_lost_predecessor, true},
        {"then paused, on an empty store", 2, false,
         [](bound_node& n) {
             joined(n);
             ASSERT_NO_FATAL_FAILURE(found_predecessor(n));
             lost_predecessor_copying_from(n, 10);
             n.ring.notice_pause();
         },
         true},
        {"20, before 30, lost too", 2, true,
         [](bound_node& n) {
             settled(n);
             lost_predecessor_copying_from(n, 20);
         },
         false},
        {"30 took 20's range over after its first request", 2, true,
         [](bound_node& n) {
             settled(n);
             n.ring.asked_to_replicate(top_node(30, 1), interval{top_id(20), top_id(30)});
             lost_predecessor_copying_from(n, 10);
         },
         false},
        {"then 10 lost before it asked", 2, true,
         [](bound_node& n) {
             settled(n);
             lost_predecessor_copying_from(n, 10);
             node_info previous;
             ASSERT_TRUE(n.ring.invalidate_predecessor(top_node(10, 3)));
             ASSERT_TRUE(n.ring.predecessor_changed(top_node(5, 4), previous));
         },
         false, true},
        // The successor lost too, what 30 sent before the node is gone.
        {"then left alone until 90 is back, on an empty store", 2, false,
         [](bound_node& n) {
             joined_then_lost_predecessor(n);
             left_alone_by_both(n);
             node_info previous;
             ASSERT_TRUE(n.ring.predecessor_changed(top_node(90, 2), previous));
             n.ring.set_successor(top_node(90, 2));
         },
         false, true},
        {"factor 1: no copies", 1, true,
         [](bound_node& n) {
             settled(n);
             lost_predecessor_copying_from(n, 10);
         },
         false},
    };
    for (const way_in& way : ways) {
        SCOPED_TRACE(way.name);
        bound_node n(way.factor);
        n.pulls.stored_before = way.stored_before;
        ASSERT_NO_FATAL_FAILURE(way.enter(n));
        ASSERT_TRUE(n.ring.awaits(top_id(15)));
        const auto pulls_of_the_lost_range = [&] {
            std::vector<const testing::recorded_pulls::pull*> found;
            for (const auto& pull : n.pulls.started) {
                if (pull.range.contains(top_id(15))) found.push_back(&pull);
            }
            return found;
        };
        ASSERT_FALSE(n.ring.pull_arriving_range());
        ASSERT_FALSE(pulls_of_the_lost_range().empty());
        for (const auto* pull : pulls_of_the_lost_range()) {
            const auto& asked = pull->source.asked;
            const bool successor_asked =
                std::any_of(asked.begin(), asked.end(), [](const node_info& node) { return node.id == top_id(90); });
            EXPECT_EQ(successor_asked, way.asks_successor) << "the successor took the lost one's writes first";
            EXPECT_EQ(pull->source.held_before, way.settles);
        }
        n.pulls.end_all(arrival_outcome::no_current_holder);

        ASSERT_FALSE(n.ring.pull_arriving_range());
        ASSERT_FALSE(pulls_of_the_lost_range().empty());
        for (const auto* pull : pulls_of_the_lost_range()) EXPECT_EQ(pull->source.may_settle, way.settles);
        n.pulls.end_all(way.settles ? arrival_outcome::complete : arrival_outcome::no_current_holder);
        EXPECT_EQ(n.ring.arriving(), !way.settles);
    }
}

}  // namespace
}  // namespace kel::chord
