// Batches on rings of one and of several memory nodes: every operation type
// with some failing, invalid operations refusing the whole batch, and a
// node's failure marking only that node's operations.
#include "api/kel_api.h"

#include "api/testing/entries.hpp"
#include "core/errors.hpp"
#include "network/handle/testing/memory_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace {

using testing::id_of;
using testing::range_text;

// One alias owned by each node of the full ring, in node order.
std::vector<std::string> one_alias_per_node(testing::memory_ring& ring, const std::string& stem) {
    std::vector<std::string> aliases(ring.size());
    std::size_t found = 0;
    for (int i = 0; found < ring.size() && i < 10000; ++i) {
        const std::string alias = stem + std::to_string(i);
        for (std::size_t n = 0; n < ring.size(); ++n) {
            if (&ring.owner_of(id_of(alias)) == &ring.node(n) && aliases[n].empty()) {
                aliases[n] = alias;
                ++found;
            }
        }
    }
    EXPECT_EQ(found, ring.size());
    return aliases;
}

// A put of "v" under each alias; the aliases must outlive the records.
std::vector<kel_operation_t> put_records(const std::vector<std::string>& aliases) {
    std::vector<kel_operation_t> records(aliases.size());
    EXPECT_EQ(kel_init_operations(records.data(), records.size()), 0);
    for (std::size_t n = 0; n < aliases.size(); ++n) {
        records[n].type = kel_op_put;
        records[n].alias = aliases[n].c_str();
        records[n].content = "v";
        records[n].content_size = 1;
    }
    return records;
}

class batch_test : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(kel_connect(handle_, "127.0.0.1", ring_.node(0).port()), 0);
    }
    void TearDown() override { kel_close(handle_); }

    std::vector<kel_operation_t> operations(std::size_t count) {
        std::vector<kel_operation_t> records(count);
        EXPECT_EQ(kel_init_operations(records.data(), count), 0);
        return records;
    }

    testing::memory_ring ring_{GetParam()};
    kel_handle_t handle_ = nullptr;
};

TEST_P(batch_test, every_operation_type_with_some_failing) {
    ASSERT_EQ(kel_put(handle_, "held", "old", 3, 0), 0);
    ASSERT_EQ(kel_put(handle_, "swapped", "before", 6, 0), 0);
    ASSERT_EQ(kel_put(handle_, "taken", "gone", 4, 0), 0);
    ASSERT_EQ(kel_put(handle_, "removed", "x", 1, 0), 0);
    ASSERT_EQ(kel_put(handle_, "conditional", "same", 4, 0), 0);
    const std::string large(4000, 'z');  // goes compressed and comes back expanded

    struct row {
        kel_operation_type_t type;
        const char* alias;
        std::string content, comparand;
        kel_error_t expected;
        std::string result;
    };
    const std::vector<row> rows = {
        {kel_op_get, "held", "", "", 0, "old"},
        {kel_op_get, "missing", "", "", 8, ""},
        {kel_op_put, "new", "fresh", "", 0, ""},
        {kel_op_put, "held", "again", "", 9, ""},
        {kel_op_update, "large", large, "", 0, ""},
        {kel_op_get, "large", "", "", 0, large},
        {kel_op_remove, "removed", "", "", 0, ""},
        {kel_op_remove, "removed", "", "", 8, ""},
        {kel_op_cas, "swapped", "after", "before", 0, "before"},
        {kel_op_cas, "swapped", "again", "wrong", 0, "after"},  // not swapped
        {kel_op_get_update, "held", "newer", "", 0, "old"},
        {kel_op_get_remove, "taken", "", "", 0, "gone"},
        {kel_op_remove_if, "conditional", "", "other", 30, ""},
        {kel_op_remove_if, "conditional", "", "same", 0, ""},
    };
    auto records = operations(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        records[i].type = rows[i].type;
        records[i].alias = rows[i].alias;
        if (!rows[i].content.empty()) {
            records[i].content = rows[i].content.data();
            records[i].content_size = rows[i].content.size();
        }
        if (!rows[i].comparand.empty()) {
            records[i].comparand = rows[i].comparand.data();
            records[i].comparand_size = rows[i].comparand.size();
        }
    }
    EXPECT_EQ(kel_run_batch(handle_, records.data(), records.size()), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(records[i].error, rows[i].expected) << "row " << i;
        if (!rows[i].result.empty()) {
            EXPECT_EQ(range_text(records[i].result, records[i].result_size), rows[i].result) << "row " << i;
        }
    }
    kel_free_operations(handle_, records.data(), records.size());
    EXPECT_EQ(records[0].result, nullptr);
    EXPECT_EQ(records[0].result_size, 0u);

    std::size_t batches = 0;
    for (std::size_t i = 0; i < ring_.size(); ++i) batches += static_cast<std::size_t>(ring_.node(i).batches());
    EXPECT_LE(batches, ring_.size());  // one exchange per node at most
}

TEST_P(batch_test, an_invalid_operation_refuses_the_whole_batch) {
    struct row {
        const char* name;
        std::int32_t type;
        const char* alias;
        bool content;
        std::int64_t expiry;
    };
    const std::vector<row> rows = {
        {"type left by kel_init_operations", -1, "a", false, 0},
        {"type 8", 8, "a", false, 0},
        {"large negative type", -100, "a", false, 0},
        {"reserved alias on a remove", kel_op_remove, "kelvin", false, 0},
        {"get with a positive expiry", kel_op_get, "a", false, 10},
        {"put without content", kel_op_put, "a", false, 0},
        {"get with a content", kel_op_get, "a", true, 0},
        {"null alias", kel_op_get, nullptr, false, 0},
        {"put with a negative expiry", kel_op_put, "a", true, -1},
        {"put with an expiry past the microsecond range", kel_op_put, "a", true, 9223372036855},
    };
    for (const row& r : rows) {
        auto records = operations(2);
        records[0].type = kel_op_get;
        records[0].alias = "fine";
        records[1].type = r.type;
        records[1].alias = r.alias;
        records[1].expiry_time = r.expiry;
        if (r.content) {
            records[1].content = "c";
            records[1].content_size = 1;
        }
        EXPECT_EQ(kel_run_batch(handle_, records.data(), records.size()), 0u) << r.name;
        EXPECT_EQ(records[0].error, 24) << r.name;
        EXPECT_EQ(records[1].error, 24) << r.name;
    }
    // A reserved alias may be read.
    auto records = operations(1);
    records[0].type = kel_op_get;
    records[0].alias = "kelvin";
    EXPECT_EQ(kel_run_batch(handle_, records.data(), 1), 0u);
    EXPECT_EQ(records[0].error, 8);
}

TEST_P(batch_test, a_node_failure_marks_only_that_nodes_operations) {
    const std::vector<std::string> aliases = one_alias_per_node(ring_, "a");
    const std::size_t failing = ring_.size() / 2;
    ring_.node(failing).refuse_batches(make_error_code(chord_error::ring_unstable));

    auto records = put_records(aliases);
    EXPECT_EQ(kel_run_batch(handle_, records.data(), records.size()), failing);
    for (std::size_t n = 0; n < ring_.size(); ++n) {
        const kel_error_t expected = n < failing ? 0 : n == failing ? 18 : 33;
        EXPECT_EQ(records[n].error, expected) << "node " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(nodes, batch_test, ::testing::Values(1, 3), [](const auto& test) {
    return std::to_string(test.param) + "_nodes";
});

// The handle's arcs stand in for the ring walk once they close; a ring that
// changed since is noticed by the node that refuses a group, and only what
// no node ran is sent again.
class batch_ring_test : public ::testing::Test {
protected:
    // Connects through node `via` once `members` form the ring and runs a
    // batch of one put per member: the handle then holds that ring's arcs.
    void learn_ring(const std::vector<std::size_t>& members, std::size_t via = 0) {
        ring_.form_ring(members);
        handle_ = kel_open_tcp();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(kel_connect(handle_, "127.0.0.1", ring_.node(via).port()), 0);
        const std::vector<std::string> known = one_alias_per_node(ring_, "a");
        std::vector<std::string> aliases;
        for (const std::size_t n : members) aliases.push_back(known[n]);
        auto records = put_records(aliases);
        ASSERT_EQ(kel_run_batch(handle_, records.data(), records.size()), members.size());
    }
    void TearDown() override { kel_close(handle_); }

    int lookups() {
        int total = 0;
        for (std::size_t n = 0; n < ring_.size(); ++n) total += ring_.node(n).lookups();
        return total;
    }

    const std::vector<std::size_t> all_nodes_{0, 1, 2, 3};
    testing::memory_ring ring_{all_nodes_.size()};
    kel_handle_t handle_ = nullptr;
};

TEST_F(batch_ring_test, a_closed_ring_in_the_handle_spares_the_walk) {
    learn_ring(all_nodes_);
    const int walked = lookups();
    EXPECT_GT(walked, 0);  // the handle knew one arc: the first batch walks

    const auto second_aliases = one_alias_per_node(ring_, "b");
    auto second = put_records(second_aliases);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), ring_.size());
    EXPECT_EQ(lookups(), walked);
}

TEST_F(batch_ring_test, a_join_resends_only_what_no_node_ran) {
    learn_ring({0, 1, 3});  // node 2 has not joined yet

    // Node 2 joins: node 3 refuses the group holding node 2's entry.
    ring_.form_ring({0, 1, 2, 3});
    const std::vector<std::string> fresh = one_alias_per_node(ring_, "b");
    auto second = put_records(fresh);  // a put that ran twice would answer 9
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), ring_.size());
    for (std::size_t n = 0; n < ring_.size(); ++n) {
        EXPECT_EQ(second[n].error, 0) << "node " << n;
        EXPECT_EQ(ring_.node(n).entries().count(id_of(fresh[n])), 1u) << "node " << n;
    }
    EXPECT_EQ(ring_.node(0).batches(), 2);
    EXPECT_EQ(ring_.node(1).batches(), 2);
    EXPECT_EQ(ring_.node(2).batches(), 1);
    EXPECT_EQ(ring_.node(3).batches(), 3);
}

TEST_F(batch_ring_test, a_node_that_left_is_dropped_from_the_handles_arcs) {
    learn_ring(all_nodes_);

    // Node 2 leaves; while it stops it refuses what it no longer owns.
    ring_.form_ring({0, 1, 3});
    ring_.node(2).refuse_batches(make_error_code(chord_error::wrong_peer));
    const std::vector<std::string> fresh = one_alias_per_node(ring_, "b");
    auto second = put_records(fresh);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), ring_.size());
    EXPECT_EQ(ring_.node(3).entries().count(id_of(fresh[2])), 1u);

    // The refreshed ring, without node 2, now stands for the walk.
    const int walked = lookups();
    const std::vector<std::string> third_aliases = one_alias_per_node(ring_, "c");
    auto third = put_records(third_aliases);
    EXPECT_EQ(kel_run_batch(handle_, third.data(), third.size()), ring_.size());
    EXPECT_EQ(lookups(), walked);
    EXPECT_EQ(ring_.node(2).batches(), 2);
}

TEST_F(batch_ring_test, the_refresh_closes_when_the_lowest_cached_node_has_left) {
    learn_ring(all_nodes_, 1);

    ring_.form_ring({1, 2, 3});
    ring_.node(0).refuse_batches(make_error_code(chord_error::wrong_peer));
    const std::vector<std::string> fresh = one_alias_per_node(ring_, "b");
    auto second = put_records(fresh);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), ring_.size());
    EXPECT_EQ(ring_.node(1).entries().count(id_of(fresh[0])), 1u);
}

TEST_F(batch_ring_test, a_reply_answering_an_operation_twice_fails_its_node) {
    learn_ring({0, 1, 3});

    // Node 0 runs both of its puts but answers only the first; node 2's
    // entry, refused by node 3 after the join, is sent again.
    ring_.form_ring({0, 1, 2, 3});
    ring_.node(0).repeat_first_batch_reply();
    const std::vector<std::string> fresh = one_alias_per_node(ring_, "b");
    const std::vector<std::string> second_aliases = {fresh[0], one_alias_per_node(ring_, "c")[0], fresh[2]};
    auto second = put_records(second_aliases);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), 0u);
    EXPECT_EQ(second[0].error, 19);
    EXPECT_EQ(second[1].error, 19);
    EXPECT_EQ(second[2].error, 33);
    EXPECT_EQ(ring_.node(0).batches(), 2);  // its puts are not sent again
}

TEST_F(batch_ring_test, a_reply_missing_an_answer_fails_its_node) {
    learn_ring(all_nodes_);

    // Node 0 runs both of its puts but answers only the first.
    ring_.node(0).drop_last_batch_reply();
    const std::vector<std::string> second_aliases = {one_alias_per_node(ring_, "b")[0],
                                                     one_alias_per_node(ring_, "c")[0]};
    auto second = put_records(second_aliases);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), 0u);
    EXPECT_EQ(second[0].error, 19);
    EXPECT_EQ(second[1].error, 19);
    EXPECT_EQ(ring_.node(0).batches(), 2);  // its puts are not sent again
}

TEST_F(batch_ring_test, a_node_that_keeps_refusing_is_asked_once_more) {
    learn_ring(all_nodes_);
    ring_.node(1).refuse_batches(make_error_code(chord_error::wrong_peer));

    const auto second_aliases = one_alias_per_node(ring_, "b");
    auto second = put_records(second_aliases);
    EXPECT_EQ(kel_run_batch(handle_, second.data(), second.size()), 1u);
    EXPECT_EQ(second[0].error, 0);
    EXPECT_EQ(second[1].error, 21);
    EXPECT_EQ(second[2].error, 33);
    EXPECT_EQ(second[3].error, 33);
    EXPECT_EQ(ring_.node(0).batches(), 2);  // not sent again
    EXPECT_EQ(ring_.node(1).batches(), 3);  // once from the handle's arcs, once after the refresh
}

}  // namespace
}  // namespace kel
