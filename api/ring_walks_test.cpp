// Walks over every node, on rings of one and of several memory nodes: the
// iterators' order forwards and backwards, prefix queries merging the
// nodes' answers, and removing everything.
#include "api/kel_api.h"

#include "api/testing/entries.hpp"
#include "core/errors.hpp"
#include "network/handle/testing/memory_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kel {
namespace {

using testing::id_of;

// Runs the tests on rings of the size given as the parameter. The ring is a member and exists
// before SetUp connects to its first node; TearDown closes the handle while the nodes are still
// there.
class ring_walk_test : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(kel_connect(handle_, "127.0.0.1", ring_.node(0).port()), 0);
    }
    void TearDown() override { kel_close(handle_); }

    // Stores the alias as its own content, so a walk can check a content without a table of what
    // was written.
    void put_keys(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string alias = "key" + std::to_string(i);
            ASSERT_EQ(kel_put(handle_, alias.c_str(), alias.c_str(), alias.size(), 0), 0) << alias;
        }
    }

    // The aliases a walk shows, with the node that showed each; the walk's
    // last status in `end`.
    std::vector<std::pair<id, std::string>> walk(bool forward, kel_error_t& end) {
        std::vector<std::pair<id, std::string>> shown;
        kel_const_iterator_t it{};
        end = forward ? kel_iterator_begin(handle_, &it) : kel_iterator_rbegin(handle_, &it);
        // The limit ends a walk that never reaches its last entry; `end` is then still 0 and the
        // caller's check for 8 fails.
        while (end == 0 && shown.size() < 1000) {
            shown.emplace_back(*static_cast<const id*>(it.node), it.alias);
            EXPECT_EQ(std::string(static_cast<const char*>(it.content), it.content_size), it.alias);
            EXPECT_EQ(*static_cast<const id*>(it.ref), id_of(it.alias));
            end = forward ? kel_iterator_next(&it) : kel_iterator_previous(&it);
        }
        // A begin that failed leaves the token null and nothing to close. A walk that ran to its
        // end still holds its state, so it is closed here.
        if (it.token != nullptr) {
            EXPECT_EQ(kel_iterator_close(&it), 0);
        }
        return shown;
    }

    // Node by node in identifier order, each node's own entries in
    // identifier order: those above the last node come with the first node.
    std::vector<std::pair<id, std::string>> expected_forward() {
        std::vector<std::pair<id, std::string>> expected;
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            for (const auto& [key, entry] : ring_.node(i).entries()) {
                if (&ring_.owner_of(key) != &ring_.node(i)) continue;  // a replica's copy
                // Nodes store an alias with its terminating zero, which the iterators do not show;
                // it is cut off before comparing.
                expected.emplace_back(ring_.node(i).node_id(), entry.alias.substr(0, entry.alias.size() - 1));
            }
        }
        return expected;
    }

    // googletest sets the parameter before it builds the fixture, so GetParam() can already be
    // used here.
    testing::memory_ring ring_{GetParam()};
    kel_handle_t handle_ = nullptr;
};

TEST_P(ring_walk_test, iterators_on_an_empty_cluster) {
    kel_const_iterator_t it{};
    // An empty cluster gives the same status as the end of a walk, and the record is left without
    // a state.
    EXPECT_EQ(kel_iterator_begin(handle_, &it), 8);
    EXPECT_EQ(it.token, nullptr);
    EXPECT_EQ(it.alias, nullptr);
    EXPECT_EQ(kel_iterator_rbegin(handle_, &it), 8);
    EXPECT_EQ(it.token, nullptr);
}

TEST_P(ring_walk_test, iterators_show_each_entry_once_node_by_node) {
    put_keys(40);
    // A replica's copy on the node after the owner is never shown.
    if (ring_.size() > 1) {
        // Copies the first entry of node 0 to node 1. The expected list skips it there by asking
        // the ring for the owner, so a walk that showed it twice would differ.
        const auto& [key, entry] = *ring_.node(0).entries().begin();
        ring_.node(1).entries()[key] = entry;
    }
    const auto expected = expected_forward();
    ASSERT_EQ(expected.size(), 40u);

    kel_error_t end = 0;
    EXPECT_EQ(walk(true, end), expected);
    EXPECT_EQ(end, 8);
    // Walking backwards has to be the exact mirror: the nodes in reverse, and the entries of each
    // node in reverse too.
    const std::vector<std::pair<id, std::string>> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(walk(false, end), reversed);
    EXPECT_EQ(end, 8);
}

TEST_P(ring_walk_test, iterator_records_are_checked_against_the_states_handed_out) {
    put_keys(3);
    kel_const_iterator_t it{};
    ASSERT_EQ(kel_iterator_begin(handle_, &it), 0);

    kel_const_iterator_t copy;
    ASSERT_EQ(kel_iterator_copy(&it, &copy), 0);
    // A copy gets a state of its own at the same entry, so either record can be moved or closed
    // without the other.
    EXPECT_NE(copy.token, it.token);
    EXPECT_STREQ(copy.alias, it.alias);

    kel_const_iterator_t forged = it;
    // The address of a local variable stands for a token the library never gave out. The functions
    // differ in how they refuse it: next and close answer 24, previous and copy 31.
    int not_a_state = 0;
    forged.token = &not_a_state;
    EXPECT_EQ(kel_iterator_next(&forged), 24);
    EXPECT_EQ(kel_iterator_previous(&forged), 31);
    EXPECT_EQ(kel_iterator_close(&forged), 24);
    kel_const_iterator_t refused;
    EXPECT_EQ(kel_iterator_copy(&forged, &refused), 31);
    EXPECT_EQ(refused.token, nullptr);

    kel_handle_t other = kel_open_tcp();
    // The token is real but belongs to another handle, so it is refused like an unknown one. Once
    // that other handle is closed, the handle itself is what fails, with 28.
    kel_const_iterator_t foreign = it;
    foreign.handle = other;
    EXPECT_EQ(kel_iterator_next(&foreign), 24);
    EXPECT_EQ(kel_iterator_previous(&foreign), 31);
    kel_close(other);
    EXPECT_EQ(kel_iterator_next(&foreign), 28);

    const std::size_t size = it.content_size;
    ASSERT_EQ(kel_iterator_close(&it), 0);
    EXPECT_EQ(it.handle, nullptr);
    EXPECT_EQ(it.token, nullptr);
    // Closing clears the handle and the token but leaves the description of the entry in the
    // record.
    EXPECT_EQ(it.content_size, size);
    EXPECT_EQ(kel_iterator_close(&it), 31);
    // The copy outlives its source.
    EXPECT_EQ(kel_iterator_next(&copy), 0);
    EXPECT_EQ(kel_iterator_close(&copy), 0);
}

TEST_P(ring_walk_test, prefix_queries_merge_the_nodes_answers) {
    put_keys(12);
    ASSERT_EQ(kel_put(handle_, "other", "x", 1, 0), 0);
    // Replicas answer copies of what their predecessors own.
    if (ring_.size() > 1) {
        // insert keeps what node 1 already has and adds node 0's entries, so on a larger ring two
        // nodes answer the same aliases and the merge has duplicates to remove.
        for (const auto& entry : ring_.node(0).entries()) ring_.node(1).entries().insert(entry);
    }

    const char** results = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(kel_prefix_get(handle_, "key1", &results, &count), 0);
    // The texts are copied into strings here because the array and what it points at go away with
    // kel_free_results.
    const std::vector<std::string> got(results, results + count);
    // The prefix matches the alias equal to it as well as longer ones; key0 and key2 to key9 stay
    // out.
    EXPECT_EQ(got, (std::vector<std::string>{"key1", "key10", "key11"}));
    kel_free_results(handle_, results, count);
    kel_free_results(handle_, results, count);  // the second time it is no longer known

    ASSERT_EQ(kel_prefix_get(handle_, "key", &results, &count), 0);
    ASSERT_EQ(count, 12u);
    // Strictly less, so one comparison checks both the order and that no alias comes twice.
    for (std::size_t i = 1; i < count; ++i) EXPECT_LT(std::string(results[i - 1]), std::string(results[i]));
    kel_free_results(handle_, results, count);

    EXPECT_EQ(kel_prefix_get(handle_, "ke", &results, &count), 32);
    EXPECT_EQ(kel_prefix_get(handle_, "nothing", &results, &count), 8);
    // Both outputs still held values from the query before; a query without a match resets them
    // instead of leaving a freed array behind.
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_P(ring_walk_test, remove_all_empties_every_node) {
    put_keys(20);
    ASSERT_EQ(kel_remove_all(handle_), 0);
    EXPECT_EQ(ring_.entry_count(), 0u);
    kel_const_iterator_t it{};
    EXPECT_EQ(kel_iterator_begin(handle_, &it), 8);

    // Opened but never connected, so it knows no node to start a walk from.
    kel_handle_t unconnected = kel_open_tcp();
    EXPECT_EQ(kel_remove_all(unconnected), 27);
    kel_close(unconnected);
}

// While a ring heals, its nodes answer requests with "unstable": every walk
// passes that on as "try again later", not as a fault of the protocol.
TEST_P(ring_walk_test, an_unstable_ring_asks_to_try_again_later) {
    put_keys(10);
    // The entries are stored before the nodes begin to refuse, so there is something a removal
    // could have taken.
    for (std::size_t n = 0; n < ring_.size(); ++n) {
        ring_.node(n).refuse_carriers(make_error_code(chord_error::ring_unstable));
    }
    kel_const_iterator_t it{};
    EXPECT_EQ(kel_iterator_begin(handle_, &it), 18);
    EXPECT_EQ(it.token, nullptr);
    EXPECT_EQ(kel_iterator_rbegin(handle_, &it), 18);
    EXPECT_EQ(kel_remove_all(handle_), 18);
    const char** results = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(kel_prefix_get(handle_, "key", &results, &count), 18);
    // This call names its node itself and walks no ring, yet passes the refusal on with the same
    // status.
    const kel_remote_node_t node{"127.0.0.1", ring_.node(0).port(), -1};
    const char* text = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(kel_node_status(handle_, &node, &text, &size), 18);
    // The refused removal must not have taken anything.
    EXPECT_EQ(ring_.entry_count(), 10u);
}

TEST_P(ring_walk_test, a_node_answering_an_entry_behind_the_position_ends_the_walk) {
    put_keys(10);
    // The first answer is a proper start, so begin succeeds. The next step gets the same entry
    // again, which does not lie beyond the position; it ends with 19 instead of going round for
    // ever, and the state can still be closed.
    for (std::size_t n = 0; n < ring_.size(); ++n) ring_.node(n).repeat_first_entry();
    kel_const_iterator_t it{};
    ASSERT_EQ(kel_iterator_begin(handle_, &it), 0);
    EXPECT_EQ(kel_iterator_next(&it), 19);
    EXPECT_EQ(kel_iterator_close(&it), 0);
}

// With one node the walk's next node is the node itself; three nodes add real steps and a wrap.
// The tests are named 1_nodes and 3_nodes.
INSTANTIATE_TEST_SUITE_P(nodes, ring_walk_test, ::testing::Values(1, 3), [](const auto& test) {
    return std::to_string(test.param) + "_nodes";
});

}  // namespace
}  // namespace kel
