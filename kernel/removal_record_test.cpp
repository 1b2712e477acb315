// Removal records: a removed entry is absent to clients, yet its removal
// outweighs every older copy of the entry that a peer hands over, across a
// restart too, until the record expires.
#include "kernel/testing/kernel_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;
using testing::id_of;

// Statement times in the future, so that the store's start-up scan (on the
// real clock) leaves the records to the statements.
constexpr std::uint64_t future_t0 = 4'000'000'000'000'000;
const std::uint64_t retention = std::chrono::duration_cast<std::chrono::microseconds>(removal_retention).count();

constexpr std::uint64_t copy_flags = put_flags::update | put_flags::copy;

template <typename P>
class removal_record_test : public ::testing::Test {
protected:
    const std::string alias = "removed entry";
    const id key = id_of(alias);

    bool ok(const node_message& reply) { return std::holds_alternative<network::node_reply_ok>(reply); }
    bool not_found(const node_message& reply) {
        const auto* failed = std::get_if<network::node_reply_error>(&reply);
        return failed != nullptr && failed->error == make_error_code(kernel_error::not_found);
    }
    // What a client reads, "absent" for an absent entry.
    std::string read(std::uint64_t now) {
        std::string content;
        const node_message reply = node.request(alias, network::node_request_get{}, now, 0, &content);
        return not_found(reply) ? "absent" : content;
    }

    // The entry as a peer would hand it over, written at `time`.
    network::entry_record copy_written_at(std::uint64_t time, const std::string& content) {
        boost::system::error_code ec;
        const auto* alias_start = reinterpret_cast<const std::uint8_t*>(alias.c_str());
        const shared_buffer alias_buffer = make_buffer(alias_start, alias_start + alias.size() + 1, ec);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
        const shared_buffer content_buffer = make_buffer(bytes, bytes + content.size(), ec);
        return {content_buffer, network::make_entry_metadata(alias_buffer, content_buffer, time, 0)};
    }

    void put_and_remove() {
        ASSERT_TRUE(ok(node.request(alias, network::node_request_put{alias_bytes(alias), slice("old"), 0}, future_t0)));
        ASSERT_TRUE(ok(node.request(alias, network::node_request_remove{}, future_t0 + 10)));
    }

    testing::kernel_harness<P> node;
};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(removal_record_test, flavours);

TYPED_TEST(removal_record_test, a_removed_entry_is_absent_to_every_client_statement) {
    ASSERT_NO_FATAL_FAILURE(this->put_and_remove());
    const std::string& alias = this->alias;
    const std::uint64_t t = future_t0 + 20;
    const std::vector<std::pair<const char*, node_message>> statements{
        {"get", network::node_request_get{}},
        {"get with metadata", network::node_request_get_with_metadata{}},
        {"get metadata", network::node_request_get_metadata{}},
        {"remove", network::node_request_remove{}},
        {"remove if", network::node_request_remove_if{slice("old", 3)}},
        {"get remove", network::node_request_get_remove{}},
        {"get update", network::node_request_get_update{slice("new", 3), 0}},
        {"compare and swap", network::node_request_compare_and_swap{slice("new", 3), slice("old", 3), 0}},
        {"expires at", network::node_request_expires_at{future_t0 + 100}},
    };
    for (const auto& [name, statement] : statements) {
        EXPECT_TRUE(this->not_found(this->node.request(alias, statement, t))) << name;
    }
    EXPECT_TRUE(this->not_found(this->node.request(alias, network::node_request_prefix_get{slice("rem", 3)}, t)));

    // The ring's range work sees the record, stamped with the removal's time.
    network::entry_metadata metadata;
    ASSERT_FALSE(this->node.cache().find_metadata(this->key, t, metadata));
    EXPECT_TRUE(network::is_removal(metadata));
    EXPECT_EQ(metadata.xmin.time, future_t0 + 10);
    std::vector<id> listed;
    ASSERT_FALSE(this->node.cache().find_range({id{}, id{}}, t, listed));
    EXPECT_EQ(listed, std::vector<id>{this->key});
    for (const node_message& fetch : {node_message{network::node_request_get_metadata{}},
                                      node_message{network::node_request_get_with_metadata{}}}) {
        EXPECT_FALSE(this->not_found(this->node.request(alias, fetch, t, chord::carrier_flags::skip_interval_check)));
    }

    // A client may write the entry again.
    EXPECT_TRUE(
        this->ok(this->node.request(alias, network::node_request_put{alias_bytes(alias), slice("again"), 0}, t)));
    EXPECT_EQ(this->read(t), "again");
    EXPECT_FALSE(this->not_found(this->node.request(alias, network::node_request_prefix_get{slice("rem", 3)}, t)));
}

TYPED_TEST(removal_record_test, only_a_copy_newer_than_the_removal_brings_the_entry_back) {
    ASSERT_NO_FATAL_FAILURE(this->put_and_remove());
    struct row {
        const char* what;
        std::uint64_t written;
        std::string expected;
    };
    const row rows[] = {
        {"the copy the removal removed", future_t0, "absent"},
        {"a copy as old as the removal", future_t0 + 10, "absent"},
        {"a copy written after the removal", future_t0 + 11, "newer"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(this->node.cache().put(this->key, 0, this->copy_written_at(r.written, "newer"), copy_flags));
        EXPECT_EQ(this->read(future_t0 + 20), r.expected);
    }
}

TYPED_TEST(removal_record_test, a_removal_record_travels_as_a_copy) {
    // A peer hands over its record: an older local entry goes.
    ASSERT_TRUE(this->ok(this->node.request(
        this->alias, network::node_request_put{alias_bytes(this->alias), slice("old"), 0}, future_t0)));
    network::entry_record record = this->copy_written_at(future_t0 + 10, "");
    record.content = make_buffer();
    record.metadata = network::make_removal_metadata(record.metadata.alias, future_t0 + 10, retention);
    EXPECT_FALSE(this->node.cache().put(this->key, 0, record, copy_flags));
    EXPECT_EQ(this->read(future_t0 + 20), "absent");
    EXPECT_FALSE(this->node.cache().put(this->key, 0, this->copy_written_at(future_t0 + 5, "stale"), copy_flags));
    EXPECT_EQ(this->read(future_t0 + 20), "absent");
}

TYPED_TEST(removal_record_test, an_expired_record_no_longer_refuses_an_older_copy) {
    ASSERT_NO_FATAL_FAILURE(this->put_and_remove());
    const std::uint64_t later = future_t0 + 10 + retention;
    network::entry_metadata metadata;
    EXPECT_EQ(this->node.cache().find_metadata(this->key, later, metadata), make_error_code(kernel_error::not_found));
    std::vector<id> listed;
    ASSERT_FALSE(this->node.cache().find_range({id{}, id{}}, later, listed));
    EXPECT_TRUE(listed.empty());
    EXPECT_FALSE(this->node.cache().put(this->key, later, this->copy_written_at(future_t0, "old"), copy_flags));
    EXPECT_EQ(this->read(later), "old");
}

// Put-then-remove cycles of other keys, ten times the entry limit, beside
// live entries that fill 60 % of it: every live entry stays readable and
// resident, the records are bounded by the limit and counted apart, and
// neither the expiry index nor the eviction queue grows with the removals.
// The latest removals are still remembered.
TYPED_TEST(removal_record_test, removal_records_never_cost_a_live_entry_and_stay_bounded) {
    constexpr int limit = 1000, live = 600, cycles = 10 * limit;
    testing::kernel_harness<TypeParam> limited({limit, 1 << 30, 0});
    const auto live_alias = [](int i) { return "live " + std::to_string(i); };
    const auto cycled_alias = [](int i) { return "cycled " + std::to_string(i); };
    for (int i = 0; i < live; ++i) {
        ASSERT_TRUE(this->ok(limited.request(live_alias(i),
                                          network::node_request_put{alias_bytes(live_alias(i)), slice("live"), 0},
                                          future_t0)));
    }
    for (int i = 0; i < cycles; ++i) {
        const std::string alias = cycled_alias(i);
        const std::uint64_t t = future_t0 + i;
        ASSERT_TRUE(this->ok(limited.request(
            alias, network::node_request_put{alias_bytes(alias), slice("cycled"), future_t0 + retention}, t)));
        ASSERT_TRUE(this->ok(limited.request(alias, network::node_request_remove{}, t)));
    }
    const std::uint64_t t = future_t0 + cycles;
    int readable = 0;
    for (int i = 0; i < live; ++i) {
        std::string content;
        limited.request(live_alias(i), network::node_request_get{}, t, 0, &content);
        readable += content == "live" ? 1 : 0;
    }
    EXPECT_EQ(readable, live);
    const cache_statistics figures = limited.cache().statistics();
    EXPECT_EQ(figures.resident_count, std::uint64_t{live});
    EXPECT_EQ(figures.entries, std::uint32_t{live});
    EXPECT_EQ(figures.removal_records, std::uint64_t{limit});
    std::uint64_t kept_bytes = 0;
    for (int i = cycles - limit; i < cycles; ++i) kept_bytes += removal_record_overhead + cycled_alias(i).size() + 1;
    EXPECT_EQ(figures.removal_record_bytes, kept_bytes);
    EXPECT_EQ(limited.cache().expiries().size(), 0u);
    EXPECT_LE(limited.cache().eviction_queue_length(), 4u * live);

    const std::string last = cycled_alias(cycles - 1);
    EXPECT_FALSE(limited.cache().put(id_of(last), 0, testing::make_entry(last, "stale", 0, future_t0).record, copy_flags));
    EXPECT_TRUE(this->not_found(limited.request(last, network::node_request_get{}, t)));
}

TEST(key_value_removal_record, a_restart_keeps_the_removal) {
    testing::kernel_harness<persistence::key_value> node;
    const std::string alias = "removed entry";
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(alias, network::node_request_put{alias_bytes(alias), slice("old"), 0}, future_t0)));
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(alias, network::node_request_remove{}, future_t0 + 10)));
    node.restart();

    network::entry_metadata metadata;
    ASSERT_FALSE(node.cache().find_metadata(id_of(alias), future_t0 + 20, metadata));
    EXPECT_TRUE(network::is_removal(metadata));
    EXPECT_EQ(metadata.xmin.time, future_t0 + 10);
    EXPECT_TRUE(std::holds_alternative<network::node_reply_error>(
        node.request(alias, network::node_request_get{}, future_t0 + 20)));
    // The alias index, filled from the store, leaves the record out.
    EXPECT_TRUE(std::holds_alternative<network::node_reply_error>(
        node.request(alias, network::node_request_prefix_get{slice("rem", 3)}, future_t0 + 20)));
}


// Writes `alias` at `t` and removes it at t + 1.
void put_and_remove(testing::kernel_harness<persistence::key_value>& node, const std::string& alias, std::uint64_t t) {
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
        node.request(alias, network::node_request_put{alias_bytes(alias), slice("old"), 0}, t)));
    ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(node.request(alias, network::node_request_remove{}, t + 1)));
}

// A persistent node with room for 10 records in memory: the removal of the
// first entry is pushed out of memory by 50 later ones, yet it still
// outweighs an older copy, in the ring's range work too, and across a
// restart under a lower limit, which leaves memory within that limit before
// the first statement.
TEST(key_value_removal_record, a_removal_pushed_out_of_memory_is_never_undone) {
    testing::kernel_harness<persistence::key_value> node({10, 1 << 30, 0});
    const std::string first = "first removed";
    ASSERT_NO_FATAL_FAILURE(put_and_remove(node, first, future_t0));
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(put_and_remove(node, "later " + std::to_string(i), future_t0 + 10 + 2 * i));
    const std::uint64_t t = future_t0 + 1000;
    const id key = id_of(first);
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart with room for 5" : "before the restart");
        if (restarted) {
            node.restart({5, 1 << 30, 0});
            EXPECT_LE(node.cache().statistics().removal_records, 5u);
        } else {
            EXPECT_LE(node.cache().statistics().removal_records, 10u);
        }
        network::entry_metadata metadata;
        ASSERT_FALSE(node.cache().find_metadata(key, t, metadata));
        EXPECT_TRUE(network::is_removal(metadata));
        EXPECT_EQ(metadata.xmin.time, future_t0 + 1);
        std::vector<id> listed;
        ASSERT_FALSE(node.cache().find_range({id{}, id{}}, t, listed));
        EXPECT_NE(std::find(listed.begin(), listed.end(), key), listed.end());
        EXPECT_FALSE(node.cache().put(key, t, testing::make_entry(first, "stale", 0, future_t0).record, copy_flags));
        std::string content;
        EXPECT_TRUE(std::holds_alternative<network::node_reply_error>(
            node.request(first, network::node_request_get{}, t, 0, &content)))
            << content;
    }
}

// The records the store alone keeps leave it once their retention ends,
// though memory no longer lists them and holds none that is due: after a
// restart with room for every record, only the 10 later removals are left.
TEST(key_value_removal_record, a_record_the_store_alone_keeps_leaves_it_when_due) {
    testing::kernel_harness<persistence::key_value> node({10, 1 << 30, 0});
    constexpr std::uint64_t hour = 3'600'000'000;
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(put_and_remove(node, "early " + std::to_string(i), future_t0 + 2 * i));
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(put_and_remove(node, "later " + std::to_string(i), future_t0 + hour + 2 * i));
    node.cache().forget_removal_records(future_t0 + retention + 1000);
    node.restart({1000, 1 << 30, 0});
    EXPECT_EQ(node.cache().statistics().removal_records, 10u);
}

// Records with 1,000-byte aliases on a node whose byte limit holds 1 MiB:
// they are counted at least at their alias, and kept within the byte limit.
TYPED_TEST(removal_record_test, records_are_counted_at_their_cost_within_the_byte_limit) {
    constexpr std::uint64_t byte_limit = 1 << 20;
    testing::kernel_harness<TypeParam> limited({100000, byte_limit, 0});
    const std::string long_alias(1000, 'a');
    for (int i = 0; i < 2000; ++i) {
        const std::string alias = long_alias + std::to_string(i);
        const std::uint64_t t = future_t0 + 2 * i;
        ASSERT_TRUE(this->ok(limited.request(alias, network::node_request_put{alias_bytes(alias), slice("x"), 0}, t)));
        ASSERT_TRUE(this->ok(limited.request(alias, network::node_request_remove{}, t + 1)));
    }
    const cache_statistics figures = limited.cache().statistics();
    EXPECT_GE(figures.removal_record_bytes, figures.removal_records * long_alias.size());
    EXPECT_LE(figures.removal_record_bytes, byte_limit);
    EXPECT_LE(figures.removal_records * long_alias.size(), byte_limit);
    EXPECT_GT(figures.removal_records, 0u);
}

}  // namespace
}  // namespace kel::kernel
