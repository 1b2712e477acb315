// What the kernel keeps in memory stays bounded by what it stores: a walk
// over a persistent node stays within the resident limits, the eviction queue
// holds each resident entry a bounded number of times, and the expiry index
// forgets an entry with the entry.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include "core/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;

using testing::t0;

std::string bounded_name(int i) { return "bounded/" + std::to_string(i); }

template <typename P>
node_message request_at(testing::kernel_harness<P>& node, const id& key, node_message request) {
    chord::chord_carrier_request carrier(node_info{}, key, 0, std::move(request), 1, t0, 0);
    return node.kernel().execute(carrier, nullptr).reply;
}

template <typename P>
bool ok(testing::kernel_harness<P>& node, const std::string& alias, node_message request,
        std::uint64_t flags = 0) {
    const node_message reply = node.request(alias, std::move(request), t0, flags);
    return std::holds_alternative<network::node_reply_ok>(reply) ||
           std::holds_alternative<network::node_reply_content>(reply);
}

// Stores `count` contents of 4 KiB, none of them resident.
void store_not_resident(testing::kernel_harness<persistence::key_value>& node, int count) {
    const std::string content(4096, 'w');
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(ok(node, bounded_name(i),
                       network::node_request_put{alias_bytes(bounded_name(i)), slice(content), 0},
                       header_flags::not_resident));
    }
}

TEST(memory_bounds, a_walk_over_a_persistent_node_stays_within_the_resident_limits) {
    // 400 stored contents of 4 KiB, none resident, behind limits of 40
    // entries and 64 KiB: the walk loads every one of them.
    const std::uint64_t max_entries = 40, max_bytes = 64 << 10;
    testing::log_capture log;
    testing::kernel_harness<persistence::key_value> node({max_entries, max_bytes, 0});
    ASSERT_NO_FATAL_FAILURE(store_not_resident(node, 400));
    ASSERT_EQ(node.cache().resident_count(), 0u);

    std::vector<id> keys;
    for (int i = 0; i < 400; ++i) keys.push_back(testing::id_of(bounded_name(i)));
    std::sort(keys.begin(), keys.end());
    const id top{~0ull, ~0ull, ~0ull, ~0ull};
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        std::uint64_t count = 0, bytes = 0;
        node.cache().evict_all(count, bytes);
        resident_figures most;
        // Step i reads keys[i] going forward, keys[399 - i] going backward.
        for (int i = 0; i < 400; ++i) {
            const id from = forward ? (i == 0 ? id{} : keys[i - 1]) : (i == 0 ? top : keys[400 - i]);
            const node_message step = forward ? node_message(network::node_request_get_next{})
                                              : node_message(network::node_request_get_previous{});
            ASSERT_TRUE(std::holds_alternative<network::node_reply_content>(request_at(node, from, step))) << i;
            const resident_figures now = node.cache().resident();
            most.count = std::max(most.count, now.count);
            most.size = std::max(most.size, now.size);
        }
        EXPECT_LE(most.count, max_entries);
        EXPECT_LE(most.size, max_bytes);
    }
    EXPECT_FALSE(log.contains(log::log_level::warning, "fast eviction algorithm failed"));
}

TEST(memory_bounds, the_eviction_queue_holds_each_resident_entry_a_bounded_number_of_times) {
    // 16 entries rewritten over and over: the queue must not grow with the
    // number of writes, only with the entries resident.
    struct row {
        const char* what;
        std::function<void(testing::kernel_harness<persistence::key_value>&, const std::string&)> rewrite;
    };
    const std::string content(32, 'q');
    const auto put = [&](auto& node, const std::string& alias, std::uint64_t flags = 0) {
        ASSERT_TRUE(ok(node, alias, network::node_request_put{alias_bytes(alias), slice(content), 0}, flags));
    };
    const row rows[] = {
        {"update",
         [&](auto& node, const std::string& alias) {
             ASSERT_TRUE(ok(node, alias, network::node_request_update{alias_bytes(alias), slice(content), 0}));
         }},
        {"get_update",
         [&](auto& node, const std::string& alias) {
             ASSERT_TRUE(ok(node, alias, network::node_request_get_update{slice(content), 0}));
         }},
        {"remove then put",
         [&](auto& node, const std::string& alias) {
             ASSERT_TRUE(ok(node, alias, network::node_request_remove{}));
             put(node, alias);
         }},
        {"not resident, then resident",
         [&](auto& node, const std::string& alias) {
             ASSERT_TRUE(ok(node, alias, network::node_request_update{alias_bytes(alias), slice(content), 0},
                            header_flags::not_resident));
             ASSERT_TRUE(ok(node, alias, network::node_request_get{}));
         }},
    };
    constexpr int keys = 16, rounds = 4000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testing::kernel_harness<persistence::key_value> node;
        for (int k = 0; k < keys; ++k) put(node, bounded_name(k));
        for (int i = 0; i < rounds; ++i) r.rewrite(node, bounded_name(i % keys));
        EXPECT_EQ(node.cache().resident_count(), static_cast<std::uint64_t>(keys));
        EXPECT_LE(node.cache().eviction_queue_length(), 4u * keys);
    }
}

// remove_if with a comparand that matches nothing, over stored contents none
// of which is resident: each comparison loads a content, and eviction keeps
// the node within its limits as it does for a walk.
TEST(memory_bounds, unmatched_conditional_removals_stay_within_the_resident_limits) {
    const std::uint64_t max_entries = 40, max_bytes = 64 << 10;
    testing::log_capture log;
    testing::kernel_harness<persistence::key_value> node({max_entries, max_bytes, 0});
    ASSERT_NO_FATAL_FAILURE(store_not_resident(node, 400));
    resident_figures most;
    for (int i = 0; i < 400; ++i) {
        const node_message reply = node.request(bounded_name(i), network::node_request_remove_if{slice("other")}, t0);
        ASSERT_EQ(std::get<network::node_reply_error>(reply).error, make_error_code(kernel_error::content_mismatch));
        const resident_figures now = node.cache().resident();
        most.count = std::max(most.count, now.count);
        most.size = std::max(most.size, now.size);
    }
    EXPECT_LE(most.count, max_entries);
    EXPECT_LE(most.size, max_bytes);
    EXPECT_EQ(node.kernel().statistics().snapshot().operations.remove_if.pageins, 400u);
    EXPECT_FALSE(log.contains(log::log_level::warning, "fast eviction algorithm failed"));
}

template <typename P>
class expiry_index_bounds : public ::testing::Test {};
using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(expiry_index_bounds, flavours);

TYPED_TEST(expiry_index_bounds, an_entry_leaves_the_expiry_index_on_every_removal_path) {
    using harness = testing::kernel_harness<TypeParam>;
    const std::string content = "expiring content";
    struct row {
        const char* what;
        std::function<void(harness&, const std::string&)> remove;
        bool leaves_record;  // a removal record, which leaves the index when due
    };
    const row rows[] = {
        {"remove", [&](harness& node, const std::string& a) { ok(node, a, network::node_request_remove{}); }, true},
        {"remove_if",
         [&](harness& node, const std::string& a) { ok(node, a, network::node_request_remove_if{slice(content)}); }, true},
        {"get_remove", [&](harness& node, const std::string& a) { ok(node, a, network::node_request_get_remove{}); }, true},
        {"moved away",
         [&](harness& node, const std::string& a) {
             network::entry_metadata moved;
             ASSERT_FALSE(node.cache().find_metadata(testing::id_of(a), t0, moved));
             ASSERT_FALSE(node.cache().remove_unchanged(testing::id_of(a), moved));
         },
         false},
        {"remove_all", [&](harness& node, const std::string& a) { ok(node, a, network::node_request_remove_all{}); }, false},
        {"evict all",
         [&](harness& node, const std::string&) {
             std::uint64_t count = 0, bytes = 0;
             node.cache().evict_all(count, bytes);
         },
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        harness node;
        for (int i = 0; i < 50; ++i) {
            const std::string alias = bounded_name(i);
            ASSERT_TRUE(ok(node, alias, network::node_request_put{alias_bytes(alias), slice(content), t0 + 1'000'000}));
            r.remove(node, alias);
        }
        // Every entry left (a persistent node keeps its evicted ones) has
        // its one element; removal records are counted apart, and an entry
        // removed without a record leaves none.
        EXPECT_EQ(node.cache().expiries().size(), node.cache().statistics().entries);
        EXPECT_EQ(node.cache().statistics().removal_records, r.leaves_record ? 50u : 0u);
    }
}

TEST(memory_bounds, an_entry_evicted_from_a_transient_node_leaves_the_expiry_index) {
    testing::kernel_harness<persistence::none> node({10, 1 << 20, 0});
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ok(node, bounded_name(i),
                       network::node_request_put{alias_bytes(bounded_name(i)), slice("x", 1), t0 + 1'000'000}));
    }
    const std::uint32_t stored = node.cache().statistics().entries;
    EXPECT_LE(stored, 10u);
    EXPECT_EQ(node.cache().expiries().size(), stored);
}

}  // namespace
}  // namespace kel::kernel
