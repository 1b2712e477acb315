// The side effects of the statements that a reply does not show: the entry's
// time stamp, the cache's last-update time, what the expiry index and the
// alias index record, the store's counters, and expiry applied by a range
// listing and by eviction.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"
#include "network/protocol/removal_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;

using testing::t0;

template <typename P>
class cache_effects : public ::testing::Test {
protected:
    bool ok(const std::string& alias, node_message request, std::uint64_t now) {
        const node_message reply = node.request(alias, std::move(request), now);
        return std::holds_alternative<network::node_reply_ok>(reply) ||
               std::holds_alternative<network::node_reply_content>(reply);
    }
    // The time stamp of the entry as the ring's range work sees it, 0 when
    // absent; `removed` tells whether it is a removal record.
    std::uint64_t timestamp(const std::string& alias, bool* removed = nullptr) {
        network::entry_metadata metadata;
        if (node.cache().find_metadata(testing::id_of(alias), 0, metadata)) return 0;
        if (removed != nullptr) *removed = network::is_removal(metadata);
        return metadata.xmin.time;
    }

    testing::kernel_harness<P> node;
};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(cache_effects, flavours);

TYPED_TEST(cache_effects, each_write_stamps_the_entry_and_the_last_update_time) {
    // After the start's own stamp, the clock's time: statement times beyond it.
    constexpr std::uint64_t later = 4'000'000'000'000'000;
    const std::string a = "stamped";
    struct row {
        const char* what;
        std::function<node_message()> request;
        bool leaves_a_removal_record;
    };
    const row rows[] = {
        {"put", [&] { return network::node_request_put{alias_bytes(a), slice("p", 1), 0}; }, false},
        {"update", [&] { return network::node_request_update{alias_bytes(a), slice("u", 1), 0}; }, false},
        {"get_update", [] { return network::node_request_get_update{slice("g", 1), 0}; }, false},
        {"compare_and_swap", [] { return network::node_request_compare_and_swap{slice("c", 1), slice("g", 1), 0}; },
         false},
        {"expires_at", [] { return network::node_request_expires_at{later + 1'000'000'000}; }, false},
        {"remove", [] { return network::node_request_remove{}; }, true},
    };
    std::uint64_t now = later;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        now += 10;
        ASSERT_TRUE(this->ok(a, r.request(), now));
        EXPECT_EQ(this->node.cache().last_update(), now);
        // A removal leaves a record stamped with its time.
        bool removed = false;
        EXPECT_EQ(this->timestamp(a, &removed), now);
        EXPECT_EQ(removed, r.leaves_a_removal_record);
    }
    // The removals that compare or return the content raise it as well.
    const std::function<node_message()> removals[] = {
        [] { return network::node_request_remove_if{slice("r", 1)}; },
        [] { return network::node_request_get_remove{}; },
    };
    for (const auto& removal : removals) {
        now += 10;
        ASSERT_TRUE(this->ok(a, network::node_request_put{alias_bytes(a), slice("r", 1), 0}, now - 5));
        ASSERT_TRUE(this->ok(a, removal(), now));
        EXPECT_EQ(this->node.cache().last_update(), now);
    }
}

// The statistics history's write every few minutes is the node's own
// record: neither its put on the owner nor its copy on a replica moves the
// last-update time, which makes the successor pull the whole range again.
// Any other put and copy still does.
TYPED_TEST(cache_effects, a_statistics_history_write_leaves_the_last_update_time) {
    constexpr std::uint64_t later = 4'000'000'000'000'000;
    const std::string history = "kel.statistics.2a-0-0-0.2026-12-15T16:55:00Z";
    const std::string other = "kel.statistics";  // no history alias: the prefix alone
    ASSERT_TRUE(this->ok(other, network::node_request_put{alias_bytes(other), slice("o", 1), 0}, later));
    const std::uint64_t before = this->node.cache().last_update();
    ASSERT_EQ(before, later);

    ASSERT_TRUE(this->ok(history, network::node_request_put{alias_bytes(history), slice("h", 1), 0}, later + 10));
    EXPECT_EQ(this->node.cache().last_update(), before) << "the owner's put";
    testing::test_entry copied = testing::make_entry(history + "x", "c", 0, later + 20);
    ASSERT_FALSE(this->node.cache().put(copied.key, later + 20, std::move(copied.record),
                                        put_flags::update | put_flags::copy));
    EXPECT_EQ(this->node.cache().last_update(), before) << "the replica's copy";

    testing::test_entry entry = testing::make_entry("copied", "c", 0, later + 30);
    ASSERT_FALSE(this->node.cache().put(entry.key, later + 30, std::move(entry.record),
                                        put_flags::update | put_flags::copy));
    EXPECT_GT(this->node.cache().last_update(), before) << "any other copy";
}

TYPED_TEST(cache_effects, the_expiry_index_follows_only_the_writes_that_took_place) {
    const std::string a = "indexed";
    const expiry_index& index = this->node.cache().expiries();
    ASSERT_TRUE(this->ok(a, network::node_request_put{alias_bytes(a), slice("x", 1), 0}, t0));
    EXPECT_EQ(index.size(), 0u);
    // A compare-and-swap that does not swap sets no expiry.
    ASSERT_TRUE(this->ok(a, network::node_request_compare_and_swap{slice("y", 1), slice("nope", 4), t0 + 100}, t0));
    EXPECT_EQ(index.size(), 0u);
    ASSERT_TRUE(this->ok(a, network::node_request_compare_and_swap{slice("y", 1), slice("x", 1), t0 + 100}, t0));
    EXPECT_EQ(index.size(), 1u);
    ASSERT_TRUE(this->ok(a, network::node_request_expires_at{0}, t0));
    EXPECT_EQ(index.size(), 0u);
}

// A write that gives an entry another alias moves it in the alias index.
// Every write now checks that a new entry's alias names its identifier, so
// the first alias comes from a store written without that check, read back
// at start. Times in the future, so that the start keeps the expiring entry.
TEST(key_value_cache_effects, a_write_that_changes_the_alias_moves_it_in_the_alias_index) {
    constexpr std::uint64_t later = 4'000'000'000'000'000;
    struct row {
        const char* what;
        std::uint64_t first_expiry;
        std::uint64_t flags;
    };
    const row rows[] = {
        {"put over an expired entry", later + 10, 0},
        {"copy from a peer", 0, put_flags::update | put_flags::copy},
    };
    testing::kernel_harness<persistence::key_value> node;
    const auto stale_of = [](const row& r) { return std::string("stale ") + r.what; };
    const auto fresh_of = [](const row& r) { return std::string("fresh ") + r.what; };
    for (const row& r : rows) {
        const testing::test_entry stale = testing::make_entry(stale_of(r), "s", r.first_expiry, later);
        ASSERT_FALSE(node.cache().persistence().store(testing::id_of(fresh_of(r)), stale.record, nullptr));
    }
    node.restart();
    const prefix_tree& aliases = node.kernel().aliases();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string stale = stale_of(r), fresh = fresh_of(r);
        ASSERT_EQ(aliases.collect(stale), std::vector<std::string>{stale + '\0'});
        testing::test_entry entry = testing::make_entry(fresh, "f", 0, later + 20);
        ASSERT_FALSE(node.cache().put(entry.key, later + 20, std::move(entry.record), r.flags));
        EXPECT_EQ(aliases.collect(stale), std::vector<std::string>{});
        EXPECT_EQ(aliases.collect(fresh), std::vector<std::string>{fresh + '\0'});
    }
}

// Each removal path (a statement, a copied removal record, expiry, a transient
// eviction) takes the entry's alias out of the alias index, and a put over
// what is left (a removal record, or nothing) brings it back once. A
// persistent eviction keeps the entry, and so its alias.
TYPED_TEST(cache_effects, the_alias_index_holds_the_aliases_of_the_live_entries) {
    const std::string a = "leaving";
    const id key = testing::id_of(a);
    auto& cache = this->node.cache();
    struct row {
        const char* what;
        std::uint64_t lifetime;  // of the entry's put; 0 for none
        std::function<void(std::uint64_t now)> leave;
        bool leaves;
    };
    const row rows[] = {
        {"remove", 0, [&](std::uint64_t now) { ASSERT_TRUE(this->ok(a, network::node_request_remove{}, now)); },
         true},
        {"remove_if", 0,
         [&](std::uint64_t now) { ASSERT_TRUE(this->ok(a, network::node_request_remove_if{slice("v", 1)}, now)); },
         true},
        {"get_remove", 0,
         [&](std::uint64_t now) { ASSERT_TRUE(this->ok(a, network::node_request_get_remove{}, now)); }, true},
        {"expiry", 1'000,
         [&](std::uint64_t now) { ASSERT_FALSE(this->ok(a, network::node_request_get{}, now + 1'000)); }, true},
        {"a removal record copied from a peer", 0,
         [&](std::uint64_t now) {
             network::entry_record record = testing::make_entry(a, "", 0, now).record;
             record.content = make_buffer();
             // A copy is weighed on the node's clock: a record still kept there.
             record.metadata =
                 network::make_removal_metadata(record.metadata.alias, sys::high_resolution_now(), 86'400'000'000);
             ASSERT_FALSE(cache.put(key, 0, std::move(record), put_flags::update | put_flags::copy));
         },
         true},
        {"eviction of its content", 0,
         [&](std::uint64_t now) {
             std::uint64_t size = 0;
             ASSERT_FALSE(cache.evict_entry(key, now, size));
         },
         !TypeParam::persistent},
        {"eviction of every content", 0,
         [&](std::uint64_t) {
             std::uint64_t count = 0, bytes = 0;
             cache.evict_all(count, bytes);
         },
         !TypeParam::persistent},
    };
    const prefix_tree& aliases = this->node.kernel().aliases();
    const std::vector<std::string> indexed{a + '\0'}, none;
    std::uint64_t now = t0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        now += 10;
        const std::uint64_t expiry = r.lifetime != 0 ? now + r.lifetime : 0;
        ASSERT_TRUE(this->ok(a, network::node_request_put{alias_bytes(a), slice("v", 1), expiry}, now));
        ASSERT_EQ(aliases.collect(a), indexed);
        r.leave(now += 10);
        EXPECT_EQ(aliases.collect(a), r.leaves ? none : indexed);
        if (r.leaves) {
            ASSERT_TRUE(this->ok(a, network::node_request_put{alias_bytes(a), slice("w", 1), 0}, now += 2'000));
            EXPECT_EQ(aliases.collect(a), indexed);
        }
        EXPECT_EQ(aliases.alias_count(), 1u);
        ASSERT_TRUE(this->ok(a, network::node_request_remove{}, now += 10));
        EXPECT_EQ(aliases.alias_count(), 0u);
    }
}

TYPED_TEST(cache_effects, a_range_listing_leaves_out_expired_entries) {
    const std::string lasting = "lasting", expiring = "expiring";
    ASSERT_TRUE(this->ok(lasting, network::node_request_put{alias_bytes(lasting), slice("l", 1), 0}, t0));
    ASSERT_TRUE(this->ok(expiring, network::node_request_put{alias_bytes(expiring), slice("e", 1), t0 + 10}, t0));
    const chord::interval whole_ring{id{}, id{}};
    std::vector<id> listed;
    ASSERT_FALSE(this->node.cache().find_range(whole_ring, t0 + 9, listed));
    EXPECT_EQ(listed.size(), 2u);
    ASSERT_FALSE(this->node.cache().find_range(whole_ring, t0 + 10, listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], testing::id_of(lasting));
}

// The store's entry count and byte total equal those of its metadata records.
void expect_counters_match_the_records(persistence::key_value& store) {
    std::uint64_t count = 0, bytes = 0;
    ASSERT_FALSE(store.for_each_metadata(false, [&](const id&, network::entry_metadata& metadata) {
        ++count;
        bytes += metadata.size;
    }));
    EXPECT_EQ(store.stored_count(), count);
    EXPECT_EQ(store.stored_bytes(), bytes);
}

TEST(key_value_cache_effects, the_store_counters_follow_every_write) {
    testing::kernel_harness<persistence::key_value> node;
    const std::string a = "counted";
    struct row {
        const char* what;
        node_message request;
    };
    const row rows[] = {
        {"put", network::node_request_put{alias_bytes(a), slice("12345", 5), 0}},
        {"update that grows", network::node_request_update{alias_bytes(a), slice("1234567", 7), 0}},
        {"update that shrinks", network::node_request_update{alias_bytes(a), slice("12", 2), 0}},
        {"get_update", network::node_request_get_update{slice("123", 3), 0}},
        {"compare_and_swap", network::node_request_compare_and_swap{slice("1234", 4), slice("123", 3), 0}},
        {"remove", network::node_request_remove{}},
        {"put over a removal record", network::node_request_put{alias_bytes(a), slice("123456", 6), 0}},
        {"remove_if", network::node_request_remove_if{slice("123456", 6)}},
        {"update of a removed entry", network::node_request_update{alias_bytes(a), slice("1", 1), 0}},
        {"get_remove", network::node_request_get_remove{}},
    };
    std::uint64_t now = t0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        node.request(a, r.request, ++now);
        expect_counters_match_the_records(node.cache().persistence());
    }
}

TEST(key_value_cache_effects, eviction_removes_an_expired_entry_with_its_record) {
    // Eviction runs at the clock's time: an entry written at statement time 1
    // with expiry 2 has long expired when it is evicted.
    testing::kernel_harness<persistence::key_value> node({2, 1 << 20, 0});
    const std::string names[] = {"expired", "second", "third"};
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(names[0], network::node_request_put{alias_bytes(names[0]), slice("x", 1), 2}, 1)));
    for (int i = 1; i < 3; ++i) {
        node.request(names[i], network::node_request_put{alias_bytes(names[i]), slice("x", 1), 0}, 1);
    }
    EXPECT_EQ(node.cache().statistics().entries, 2u);
    network::entry_metadata metadata;
    EXPECT_TRUE(node.cache().find_metadata(testing::id_of(names[0]), 0, metadata).failed());
    EXPECT_TRUE(node.cache().persistence().read_metadata(testing::id_of(names[0]), metadata).failed());
    expect_counters_match_the_records(node.cache().persistence());
}

}  // namespace
}  // namespace kel::kernel
