// The migrator's and the replicator's work against a peer whose entries are
// another cache: what moves, what stays, and how a peer that stops
// answering or answers in part is handled.
#include "core/sys/clock.hpp"
#include "core/testing/log_capture.hpp"
#include "kernel/migration.hpp"
#include "kernel/range_pull.hpp"
#include "kernel/testing/kernel_harness.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace kel::kernel {
namespace {

using testing::make_entry;
using testing::test_entry;
using flavour = persistence::none;

// A peer whose entries are `entries`; its answers can be cut short.
class cache_peer final : public range_peer {
public:
    explicit cache_peer(cache<flavour>& entries) : entries_(entries) {}

    std::size_t answering_pings = 1000;      // pings answered before it "dies"
    std::size_t described_keys = 1000;       // keys described before its answer stops
    std::size_t answering_fetches = 1000;    // fetch exchanges answered before it "dies"
    std::set<id> unfetchable;                // fetches that fail
    std::set<id> gone;                       // keys removed after they were described
    std::function<void(const id&)> on_move;  // runs once the peer took an entry
    std::function<void(network::entry_record&)> on_fetch;
    std::function<void()> on_describe;                         // runs before each describe is answered
    std::function<chord::arc(const id&)> owner_for;            // the lookup's answer
    std::function<node_info(const node_info&)> successor_for;  // none: every node is alone
    std::map<id, cache<flavour>*> others;                      // nodes whose entries are not the peer's, by identifier
    std::set<id> arriving;  // nodes that hold nothing current: they refuse current listings
    std::set<id> pulling;   // nodes that hold nothing worth listing to a settlement: they refuse every listing
    node_info me;                                              // this node
    std::set<id> range_beginnings;    // where the ranges asked for begin
    int listings = 0;                 // listings from a range's beginning: one a pull or a check
    std::size_t largest_listing = 0;  // the most keys listed in one answer
    int move_batches = 0;
    // A pull asks from several threads at once.
    std::mutex counting;
    int pings = 0;
    int fetch_exchanges = 0;
    std::size_t largest_description = 0;  // the most keys asked for in one describe
    int descriptions = 0;

    error_code ping(const node_info&) override {
        const std::lock_guard<std::mutex> lock(counting);
        ++pings;
        if (answering_pings == 0) return make_error_code(boost::system::errc::connection_refused);
        --answering_pings;
        return {};
    }
    error_code arc_of(const node_info& peer, chord::arc& reported) override {
        if (const error_code error = ping(peer)) return error;
        reported.self = reported.predecessor = peer;
        reported.successor = successor_for ? successor_for(peer) : peer;
        return {};
    }
    node_info self() const override { return me; }
    error_code list_range(const node_info& peer, const chord::interval& range, std::vector<id>& ids,
                          listing kind) override {
        if (range_beginnings.count(range.begin) != 0) ++listings;
        const bool refuses = pulling.count(peer.id) != 0 || (kind == listing::current && arriving.count(peer.id) != 0);
        if (refuses) return make_error_code(chord_error::ring_unstable);
        const error_code error = entries_of(peer).find_range(range, 0, ids);
        largest_listing = std::max(largest_listing, ids.size());
        return error;
    }
    peer_metadata describe(const node_info& peer, const std::vector<id>& keys, std::uint64_t now) override {
        if (on_describe) on_describe();
        {
            const std::lock_guard<std::mutex> lock(counting);
            largest_description = std::max(largest_description, keys.size());
            ++descriptions;
        }
        cache<flavour>& entries = entries_of(peer);
        peer_metadata result;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            network::entry_metadata metadata;
            if (i >= described_keys) {
                result.undescribed.insert(keys[i]);
            } else if (!entries.find_metadata(keys[i], now, metadata)) {
                result.described[keys[i]] = metadata;
            }
        }
        return result;
    }
    error_code fetch_all(const node_info& peer, const std::vector<id>& keys, std::uint64_t now,
                         std::vector<chord::fetched_entry>& fetched) override {
        {
            const std::lock_guard<std::mutex> lock(counting);
            ++fetch_exchanges;
            if (answering_fetches == 0) return make_error_code(network_error::timed_out);
            --answering_fetches;
        }
        fetched.assign(keys.size(), {});
        for (std::size_t i = 0; i < keys.size(); ++i) fetched[i].error = fetch(peer, keys[i], now, fetched[i].entry);
        return {};
    }
    error_code move_all(const node_info&, const std::vector<chord::moved_entry>& entries,
                        std::vector<error_code>& outcomes) override {
        ++move_batches;
        outcomes.clear();
        for (const auto& [key, entry] : entries) {
            outcomes.push_back(entries_.put(key, 0, entry, put_flags::update | put_flags::copy));
            if (!outcomes.back() && on_move) on_move(key);
        }
        return {};
    }
    error_code owner_of(const id& key, chord::arc& owner) override {
        if (!owner_for) return make_error_code(network_error::timed_out);
        owner = owner_for(key);
        return {};
    }

private:
    cache<flavour>& entries_of(const node_info& peer) {
        const auto other = others.find(peer.id);
        return other == others.end() ? entries_ : *other->second;
    }
    error_code fetch(const node_info& peer, const id& key, std::uint64_t now, network::entry_record& entry) {
        if (unfetchable.count(key) != 0) return make_error_code(network_error::timed_out);
        if (gone.count(key) != 0) return make_error_code(kernel_error::not_found);
        bool loaded = false;
        if (const error_code error = entries_of(peer).find(key, now, entry, loaded)) return error;
        if (on_fetch) on_fetch(entry);
        return {};
    }

    cache<flavour>& entries_;
};

class range_transfer : public ::testing::Test {
protected:
    range_transfer() : peer(remote.cache()) { peer.range_beginnings.insert(everything.begin); }

    static test_entry entry(int i, std::uint64_t time, const std::string& content = "content") {
        return make_entry("entry " + std::to_string(i), content + " " + std::to_string(i), 0, time);
    }
    static void store(cache<flavour>& where, const test_entry& e) {
        ASSERT_FALSE(where.put(e.key, 0, e.record, put_flags::update)) << e.key;
    }
    // The content of `key` in `where`, or "absent".
    static std::string content(cache<flavour>& where, const id& key) {
        network::entry_record found;
        bool loaded = false;
        if (where.find(key, 0, found, loaded)) return "absent";
        return testing::text_of(found.content);
    }

    // `last_update` is the requester's.
    void migrate(const chord::interval& range, std::uint64_t last_update = 0) {
        detail::migration_request request;
        request.requester = target;
        request.range = range;
        request.last_update = last_update;
        peer.range_beginnings.insert(range.begin);
        migration<flavour>(local.cache(), peer, factor, migration_stamps)(request);
    }
    // The keys this node holds.
    std::size_t local_count() {
        std::vector<id> held;
        EXPECT_FALSE(local.cache().find_range(everything, 0, held));
        return held.size();
    }
    // Whether the ring settled the owner of every key.
    bool hand_over(const chord::interval& strays) {
        return migration<flavour>(local.cache(), peer, factor, migration_stamps).hand_over(self, strays);
    }
    // The arc of a node at `at`'s endpoint that holds `range`; `at`'s
    // identifier when that is the range's end.
    static chord::arc arc_over(const chord::interval& range, const node_info& at) {
        chord::arc result;
        result.self = node_info{range.end, at.endpoint};
        result.successor = result.self;
        result.predecessor = node_info{range.begin, at.endpoint};
        return result;
    }
    void replicate(std::uint64_t last_update, const chord::interval* range = nullptr,
                   std::chrono::steady_clock::time_point received = std::chrono::steady_clock::time_point::max()) {
        detail::replication_request request;
        request.requester = target;
        request.range = range != nullptr ? *range : everything;
        peer.range_beginnings.insert(request.range.begin);
        request.last_update = last_update;
        request.received = received;
        range_pull<flavour>(local.cache(), peer, stamps,
                            [this](const node_info& requester, const chord::interval&, std::chrono::steady_clock::time_point) {
                                EXPECT_EQ(requester.id, target.id);
                                ++copies_arrived;
                            })(request);
    }
    // The pull of this node's arriving range from `holders` (the peer by
    // default): how it ended.
    chord::arrival_outcome arrive(std::vector<node_info> holders = {}, bool may_settle = false,
                                  std::optional<std::size_t> settles_with = std::nullopt, bool held_before = false) {
        detail::replication_request request;
        request.range = everything;
        if (holders.empty()) holders = {target};
        request.source = {holders, settles_with.value_or(holders.size()), may_settle, held_before || may_settle};
        chord::arrival_outcome ended = chord::arrival_outcome::incomplete;
        request.done = [&](chord::arrival_outcome outcome) { ended = outcome; };
        range_pull<flavour>(local.cache(), peer, stamps)(request);
        return ended;
    }

    const chord::interval everything{id{7, 7, 7, 7}, id{7, 7, 7, 7}};
    const node_info target{id{9, 0, 0, 0},
                           boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9)};
    const id one{1, 0, 0, 0};
    const node_info self{id{8, 0, 0, 0},
                         boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8)};
    // Factor 2: the target owns the whole ring and `replica` holds the
    // node after it, which holds the target's copies.
    void chain_after_the_target(testing::kernel_harness<flavour>& replica) {
        const node_info replica_node{id{10, 0, 0, 0}, target.endpoint};
        factor = 2;
        peer.me = self;
        peer.others[replica_node.id] = &replica.cache();
        peer.successor_for = [this, replica_node](const node_info& n) {
            return n.id == replica_node.id ? target : replica_node;
        };
        peer.owner_for = [this](const id& key) { return arc_over({key, key}, target); };
    }

    std::uint32_t factor = 1;
    int copies_arrived = 0;  // replication pulls that brought every copy
    testing::log_capture log{log::log_level::debug};
    testing::kernel_harness<flavour> local;
    testing::kernel_harness<flavour> remote;
    cache_peer peer;
    range_pull_stamps stamps;
    kernel::migration_stamps migration_stamps;
};

TEST_F(range_transfer, migration_moves_missing_and_older_keys_of_the_range_only) {
    const test_entry absent = entry(1, 100), older = entry(2, 100, "local"), equal = entry(3, 100),
                     newer = entry(4, 100, "local");
    for (const auto& e : {absent, older, equal, newer}) store(local.cache(), e);
    store(remote.cache(), entry(2, 50, "remote"));
    store(remote.cache(), entry(3, 100));
    store(remote.cache(), entry(4, 150, "remote"));
    const test_entry outside = entry(5, 100);
    store(local.cache(), outside);

    // Everything but `outside`: ]outside; outside - 1].
    migrate({outside.key, outside.key - id{1, 0, 0, 0}});
    EXPECT_EQ(content(remote.cache(), absent.key), "content 1");
    EXPECT_EQ(content(remote.cache(), older.key), "local 2");
    EXPECT_EQ(content(remote.cache(), newer.key), "remote 4");
    EXPECT_EQ(content(local.cache(), absent.key), "absent");
    EXPECT_EQ(content(local.cache(), older.key), "absent");
    EXPECT_EQ(content(local.cache(), equal.key), "content 3");
    EXPECT_EQ(content(local.cache(), newer.key), "local 4");
    EXPECT_EQ(content(local.cache(), outside.key), "content 5");
    EXPECT_EQ(content(remote.cache(), outside.key), "absent");
    EXPECT_TRUE(log.contains(log::log_level::info, "migrated 2/2 keys to 127.0.0.1:9"));
}

TEST_F(range_transfer, a_hand_over_leaves_each_key_with_its_owner_alone) {
    const test_entry absent = entry(1, 100), older = entry(2, 100, "local"), equal = entry(3, 100),
                     newer = entry(4, 100, "local"), unsettled = entry(5, 100);
    for (const auto& e : {absent, older, equal, newer, unsettled}) store(local.cache(), e);
    store(remote.cache(), entry(2, 50, "remote"));
    store(remote.cache(), entry(3, 100));
    store(remote.cache(), entry(4, 150, "remote"));
    // The target owns every key but one, for which the lookup answers an arc
    // that does not hold it.
    peer.owner_for = [&](const id& key) {
        if (key == unsettled.key) return arc_over({key, key + one}, target);
        return arc_over({unsettled.key, unsettled.key - one}, target);
    };
    EXPECT_FALSE(hand_over(everything)) << "a key's owner is not settled yet";
    EXPECT_EQ(content(remote.cache(), absent.key), "content 1");
    EXPECT_EQ(content(remote.cache(), older.key), "local 2");
    EXPECT_EQ(content(remote.cache(), equal.key), "content 3");
    EXPECT_EQ(content(remote.cache(), newer.key), "remote 4");
    for (const auto& e : {absent, older, equal, newer}) EXPECT_EQ(content(local.cache(), e.key), "absent") << e.key;
    EXPECT_EQ(content(local.cache(), unsettled.key), "content 5");
    EXPECT_EQ(content(remote.cache(), unsettled.key), "absent");
    EXPECT_TRUE(log.contains(log::log_level::info,
                             "handed 4 keys over to their owner 127.0.0.1:9: 2 moved, 2 copies dropped"));
}

TEST_F(range_transfer, a_hand_over_keeps_what_the_owner_could_not_describe_or_take) {
    for (int i = 0; i < 4; ++i) store(local.cache(), entry(i, 100));
    store(remote.cache(), entry(0, 100));
    peer.owner_for = [&](const id& key) { return arc_over({key, key}, target); };  // the whole ring
    peer.described_keys = 0;
    EXPECT_FALSE(hand_over(everything)) << "the owner described nothing";
    EXPECT_EQ(local_count(), 4u) << "nothing described: nothing moved or dropped";

    peer.described_keys = 1000;
    peer.answering_pings = 0;
    EXPECT_FALSE(hand_over(everything)) << "the owner took nothing";
    EXPECT_EQ(local_count(), 3u) << "only the copy the owner holds is dropped";

    peer.answering_pings = 1000;
    peer.owner_for = [&](const id& key) { return arc_over({key - one, self.id}, self); };
    EXPECT_TRUE(hand_over(everything));
    EXPECT_EQ(local_count(), 3u) << "keys this node owns stay";

    peer.owner_for = nullptr;
    EXPECT_FALSE(hand_over(everything)) << "no owner found";
    EXPECT_EQ(local_count(), 3u) << "no owner found: nothing moves";
    const std::vector<std::string> logged = log.messages();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& message) {
        return message.rfind("could not hand over the entries of ]", 0) == 0;
    }));
}

// With a replication factor of 2 the node after the requester holds copies
// of its range: a migration from there keeps them; from elsewhere it drops
// what it moved.
TEST_F(range_transfer, a_migration_keeps_the_copies_of_a_node_in_the_requesters_chain) {
    const node_info other{id{10, 0, 0, 0}, target.endpoint};
    struct row {
        const char* name;
        node_info after_target;
        const char* left_here;
    };
    for (const row& r : {row{"this node follows the requester", self, "content 1"},
                         row{"another node follows it", other, "absent"}}) {
        SCOPED_TRACE(r.name);
        factor = 2;
        peer.me = self;
        peer.successor_for = [&](const node_info& n) { return n.id == target.id ? r.after_target : target; };
        const test_entry moved = entry(1, 100);
        store(local.cache(), moved);
        remote.cache().remove_all();
        migrate(everything);
        EXPECT_EQ(content(remote.cache(), moved.key), "content 1");
        EXPECT_EQ(content(local.cache(), moved.key), r.left_here);
    }
}

// With a replication factor of 2 a stray copy goes only once the owner and
// the node after it both hold the entry at least as new.
TEST_F(range_transfer, a_hand_over_drops_a_copy_only_once_the_owners_chain_holds_it) {
    testing::kernel_harness<flavour> replica;
    chain_after_the_target(replica);
    const test_entry at_owner = entry(1, 100), at_both = entry(2, 100), nowhere = entry(3, 100);
    for (const auto& e : {at_owner, at_both, nowhere}) store(local.cache(), e);
    store(remote.cache(), at_owner);
    store(remote.cache(), at_both);
    store(replica.cache(), at_both);

    hand_over(everything);
    EXPECT_EQ(content(remote.cache(), nowhere.key), "content 3") << "moved to the owner";
    EXPECT_EQ(content(local.cache(), nowhere.key), "content 3") << "the owner's replica lacks it";
    EXPECT_EQ(content(local.cache(), at_owner.key), "content 1") << "the owner's replica lacks it";
    EXPECT_EQ(content(local.cache(), at_both.key), "absent");

    store(replica.cache(), at_owner);
    store(replica.cache(), nowhere);
    hand_over(everything);
    EXPECT_EQ(local_count(), 0u);
}

// The owner copies what it is moved to the node after it: a stray that had
// to be moved goes in the same hand-over, once the chain holds it, not at a
// next one that a quiet ring may run only minutes later.
TEST_F(range_transfer, a_moved_stray_goes_in_the_same_hand_over_once_the_owners_chain_holds_it) {
    testing::kernel_harness<flavour> replica;
    chain_after_the_target(replica);
    const test_entry missing = entry(1, 100), older = entry(2, 100, "local"), lost = entry(3, 100);
    for (const auto& e : {missing, older, lost}) store(local.cache(), e);
    store(remote.cache(), entry(2, 50, "remote"));
    store(replica.cache(), entry(2, 50, "remote"));
    peer.on_move = [&](const id& key) {
        if (key == lost.key) return;  // its copy to the owner's successor failed
        network::entry_record moved;
        bool loaded = false;
        ASSERT_FALSE(remote.cache().find(key, 0, moved, loaded));
        ASSERT_FALSE(replica.cache().put(key, 0, moved, put_flags::update | put_flags::copy));
    };

    hand_over(everything);
    EXPECT_EQ(content(remote.cache(), older.key), "local 2");
    EXPECT_EQ(content(local.cache(), missing.key), "absent");
    EXPECT_EQ(content(local.cache(), older.key), "absent");
    EXPECT_EQ(content(local.cache(), lost.key), "content 3") << "the owner's successor lacks it";
}

TEST_F(range_transfer, a_partial_remote_answer_never_overwrites_the_peer) {
    const test_entry first = entry(1, 100, "local"), second = entry(2, 100, "local");
    for (const auto& e : {first, second}) {
        store(local.cache(), e);
        store(remote.cache(), entry(e.key == first.key ? 1 : 2, 200, "remote"));
    }
    peer.described_keys = 0;  // the metadata walk stops at once
    migrate(everything);
    for (const auto& e : {first, second}) {
        EXPECT_EQ(content(remote.cache(), e.key).substr(0, 6), "remote") << e.key;
        EXPECT_EQ(content(local.cache(), e.key).substr(0, 5), "local") << e.key;
    }
}

TEST_F(range_transfer, a_peer_dying_mid_transfer_keeps_what_was_not_moved) {
    const int count = 2 * static_cast<int>(keys_per_entry_batch) + 44;
    for (int i = 0; i < count; ++i) store(local.cache(), entry(i, 100));
    peer.answering_pings = 2;
    migrate(everything);
    std::vector<id> moved, kept;
    ASSERT_FALSE(remote.cache().find_range(everything, 0, moved));
    ASSERT_FALSE(local.cache().find_range(everything, 0, kept));
    EXPECT_EQ(moved.size(), 2 * keys_per_entry_batch);
    EXPECT_EQ(kept.size(), 44u);
    EXPECT_EQ(peer.move_batches, 2) << "one exchange per batch, not per key";
    EXPECT_TRUE(log.contains(log::log_level::error, "aborting migration because the remote 127.0.0.1:9 is in error or invalid"));
    EXPECT_TRUE(log.contains(log::log_level::info, "migrated 256/300 keys to 127.0.0.1:9"));
}

// An idle ring asks for the same migration on every pass: once a check left
// nothing to move, it is made again only after a write on either side or
// a change of the range.
TEST_F(range_transfer, a_migration_check_of_an_unchanged_range_is_skipped) {
    for (int i = 0; i < 3; ++i) {
        store(local.cache(), entry(i, 100));
        store(remote.cache(), entry(i, 100));
    }
    migrate(everything, 42);
    EXPECT_EQ(peer.listings, 1);
    migrate(everything, 42);
    EXPECT_EQ(peer.listings, 1) << "nothing changed since a check that left nothing to move";

    migrate(everything, 43);
    EXPECT_EQ(peer.listings, 2) << "the requester wrote (or restarted)";
    migrate(everything, 0);
    migrate(everything, 0);
    EXPECT_EQ(peer.listings, 4) << "a requester without a stamp is always checked";
    const chord::interval moved_range{one, one};
    migrate(moved_range, 43);
    EXPECT_EQ(peer.listings, 5) << "the requester's range moved";

    const test_entry written = entry(3, 100, "new");
    ASSERT_FALSE(local.cache().put(written.key, sys::high_resolution_now(), written.record, put_flags::update));
    migrate(everything, 43);
    EXPECT_EQ(peer.listings, 6) << "this node wrote";
    EXPECT_EQ(content(remote.cache(), written.key), "new 3");
    migrate(everything, 43);
    EXPECT_EQ(peer.listings, 6) << "a check that moved everything it had to is settled";

    // A check that could not describe every key is not settled.
    const test_entry undescribed = entry(4, 100);
    ASSERT_FALSE(local.cache().put(undescribed.key, sys::high_resolution_now(), undescribed.record, put_flags::update));
    peer.described_keys = 0;
    migrate(everything, 43);
    migrate(everything, 43);
    EXPECT_EQ(peer.listings, 8);
}

// A key listed moments ago may be gone by the time its metadata is read:
// removed, moved away or expired meanwhile, a normal race under churn. A
// hand-over looks up the owners of a part between listing it and reading
// its keys; it passes over the keys gone meanwhile without an error line per
// key and still settles. (A migration check reads a part's metadata as soon
// as the part is listed, so only a concurrent writer meets the race there.)
TEST_F(range_transfer, keys_gone_between_the_listing_and_the_comparison_are_passed_over_quietly) {
    const std::size_t kept = 100, gone = 50;
    for (std::size_t i = 0; i < kept + gone; ++i) store(local.cache(), entry(static_cast<int>(i), 100));
    // The ring names the owner once the part is listed, before its
    // metadata is read: the last keys go then.
    peer.owner_for = [&, taken = false](const id&) mutable {
        if (!taken) {
            taken = true;
            std::vector<id> held;
            EXPECT_FALSE(local.cache().find_range(everything, 0, held));
            for (std::size_t i = kept; i < held.size(); ++i) {
                network::entry_metadata metadata;
                EXPECT_FALSE(local.cache().find_metadata(held[i], 0, metadata));
                EXPECT_FALSE(local.cache().remove_unchanged(held[i], metadata));
            }
        }
        return arc_over(everything, target);
    };
    log.clear();

    EXPECT_TRUE(hand_over(everything)) << "a key gone meanwhile leaves nothing unsettled";
    std::vector<id> moved;
    ASSERT_FALSE(remote.cache().find_range(everything, 0, moved));
    EXPECT_EQ(moved.size(), kept);
    EXPECT_EQ(local_count(), 0u);
    std::size_t error_lines = 0;
    for (const auto& record : log.records()) error_lines += record.level == log::level_name(log::log_level::error);
    EXPECT_EQ(error_lines, 0u);
    EXPECT_EQ(testing::count_containing(log.messages(), "passed over 50 keys gone since they were listed"), 1u);
}

TEST_F(range_transfer, a_write_landing_between_the_move_and_the_removal_is_kept) {
    const test_entry moved = entry(1, 100, "old");
    store(local.cache(), moved);
    peer.on_move = [&](const id&) { store(local.cache(), entry(1, 300, "new")); };
    migrate(everything);
    EXPECT_EQ(content(remote.cache(), moved.key), "old 1");
    EXPECT_EQ(content(local.cache(), moved.key), "new 1");
}

TEST_F(range_transfer, a_failed_pull_is_retried_with_the_same_stamp_and_a_complete_one_is_not) {
    const test_entry kept = entry(1, 100), lost = entry(2, 100);
    for (const auto& e : {kept, lost}) store(remote.cache(), e);
    peer.unfetchable.insert(lost.key);
    replicate(42);
    EXPECT_TRUE(log.contains(log::log_level::info, "replicated 1/2 keys from 127.0.0.1:9 with last update 42"));
    EXPECT_EQ(content(local.cache(), lost.key), "absent");
    EXPECT_EQ(copies_arrived, 0) << "an incomplete pull does not tell the ring its copies are here";

    peer.unfetchable.clear();
    replicate(42);
    EXPECT_EQ(content(local.cache(), lost.key), "content 2");
    EXPECT_EQ(peer.listings, 2);
    EXPECT_EQ(copies_arrived, 1);
    replicate(42);
    EXPECT_EQ(peer.listings, 2) << "a complete pull up to 42 is not listed again";
    EXPECT_EQ(copies_arrived, 2) << "its copies are still here";
    replicate(0);
    EXPECT_EQ(peer.listings, 3) << "a stamp of 0 always lists";
    // The peer's predecessor changed: its range grew by entries that no
    // write of its own announces.
    const chord::interval grown{kept.key, kept.key};
    replicate(42, &grown);
    EXPECT_EQ(peer.listings, 4) << "another range is listed whatever the stamp";
    replicate(42, &grown);
    EXPECT_EQ(peer.listings, 4);
}

// A peer asks after each of its passes, with a new stamp whenever it wrote
// meanwhile. The requests queued while a pull runs are answered by the next
// pull, not by a pull each: a node back from a restart waited behind dozens
// of pulls of its predecessor's whole range before its own could start.
TEST_F(range_transfer, requests_queued_before_a_complete_pull_began_are_answered_by_it) {
    const test_entry first = entry(1, 100), later = entry(2, 100);
    store(remote.cache(), first);
    const auto queued_together = std::chrono::steady_clock::now();
    for (std::uint64_t stamp = 1; stamp <= 10; ++stamp) replicate(stamp, nullptr, queued_together);
    EXPECT_EQ(peer.listings, 1) << "ten requests queued before the first pull began";
    EXPECT_EQ(copies_arrived, 10) << "each is told its copies are here";

    store(remote.cache(), later);
    peer.unfetchable.insert(later.key);
    const auto queued_after = std::chrono::steady_clock::now();
    replicate(11, nullptr, queued_after);
    EXPECT_EQ(peer.listings, 2) << "queued after the last pull began";
    replicate(12, nullptr, queued_after);
    EXPECT_EQ(peer.listings, 3) << "an incomplete pull answers nothing";
    peer.unfetchable.clear();
    replicate(13, nullptr, queued_after);
    replicate(14, nullptr, queued_after);
    EXPECT_EQ(peer.listings, 4);
    EXPECT_EQ(content(local.cache(), later.key), "content 2");
    EXPECT_EQ(copies_arrived, 12);

    const chord::interval grown{first.key, first.key};
    replicate(15, &grown, queued_together);
    EXPECT_EQ(peer.listings, 5) << "a pull of another range answers nothing";
}

// A restarted node pulls its predecessor's whole range: one ping and one
// exchange per batch, not per key.
TEST_F(range_transfer, a_pull_fetches_in_batches_and_a_peer_dying_mid_pull_leaves_it_incomplete) {
    const int count = 2 * static_cast<int>(keys_per_entry_batch) + 44;
    for (int i = 0; i < count; ++i) store(remote.cache(), entry(i, 100));
    replicate(42);
    EXPECT_EQ(local_count(), static_cast<std::size_t>(count));
    EXPECT_EQ(peer.pings, 3) << "two full batches and one of 44 keys";
    EXPECT_EQ(peer.fetch_exchanges, 3);
    EXPECT_TRUE(stamps.covers(target.id, everything, 42));

    const int more = 2 * static_cast<int>(keys_per_entry_batch);
    for (int i = count; i < count + more; ++i) store(remote.cache(), entry(i, 100));
    peer.answering_pings = 1;
    replicate(43);
    EXPECT_EQ(local_count(), count + keys_per_entry_batch) << "the batch fetched before the peer died is kept";
    EXPECT_TRUE(log.contains(log::log_level::error,
                             "aborting replication because the remote 127.0.0.1:9 is in error or invalid"));
    EXPECT_FALSE(stamps.covers(target.id, everything, 43)) << "the rest is pulled again";

    // Dying between the ping and the batch's answer.
    peer.answering_pings = 1000;
    peer.answering_fetches = 0;
    replicate(44);
    EXPECT_EQ(local_count(), count + keys_per_entry_batch);
    EXPECT_FALSE(stamps.covers(target.id, everything, 44));
    peer.answering_fetches = 1000;
    replicate(45);
    EXPECT_EQ(local_count(), static_cast<std::size_t>(count + more));
    EXPECT_TRUE(stamps.covers(target.id, everything, 45));
}

// Large entries end a batch before 4 MB of contents, unless alone in it.
TEST_F(range_transfer, a_pull_batch_holds_at_most_four_megabytes_of_contents) {
    const std::string large(std::size_t{3} << 19, 'x');  // 1.5 MB
    for (int i = 0; i < 3; ++i) store(remote.cache(), entry(i, 100, large));
    const std::string huge(std::size_t{5} << 20, 'y');
    store(remote.cache(), entry(3, 100, huge));
    replicate(42);
    EXPECT_EQ(local_count(), 4u);
    EXPECT_EQ(peer.fetch_exchanges, 3) << "the 1.5 MB entries two to a batch, the 5 MB one alone";
}

// A pull or a migration check walks a large range a part at a time, so that
// the metadata it holds at once stays bounded whatever the range holds.
TEST_F(range_transfer, a_large_range_is_compared_with_the_peer_a_bounded_number_of_keys_at_a_time) {
    const int count = 2 * static_cast<int>(keys_per_comparison) + 10;
    for (int i = 0; i < count; ++i) store(remote.cache(), entry(i, 100));
    peer.described_keys = static_cast<std::size_t>(count);
    replicate(42);
    EXPECT_EQ(local_count(), static_cast<std::size_t>(count));
    EXPECT_TRUE(stamps.covers(target.id, everything, 42));
    EXPECT_LE(peer.largest_description, keys_per_comparison);
    EXPECT_TRUE(log.contains(log::log_level::info, "replicated 8202/8202 keys from 127.0.0.1:9 with last update 42"));

    // Newer here, all but the first: every other key moves.
    peer.largest_description = 0;
    for (int i = 1; i < count; ++i) store(local.cache(), entry(i, 200, "newer"));
    migrate(everything);
    EXPECT_LE(peer.largest_description, keys_per_comparison);
    EXPECT_TRUE(log.contains(log::log_level::info, "migrated 8201/8201 keys to 127.0.0.1:9"));
    EXPECT_EQ(content(remote.cache(), entry(0, 0).key), "content 0");
    EXPECT_EQ(content(remote.cache(), entry(count - 1, 0).key), "newer " + std::to_string(count - 1));
    EXPECT_EQ(local_count(), 1u) << "a node outside the requester's chain keeps what it did not move";

    // A hand-over of as many keys to their owner, the peer.
    peer.largest_description = 0;
    for (int i = 0; i < count; ++i) store(local.cache(), entry(i, 300, "handed"));
    peer.owner_for = [&](const id&) { return arc_over(everything, target); };
    hand_over(everything);
    EXPECT_LE(peer.largest_description, keys_per_comparison);
    EXPECT_EQ(content(remote.cache(), entry(count - 1, 0).key), "handed " + std::to_string(count - 1));
    EXPECT_EQ(local_count(), 0u);
}

// A pull and a migration check hold a piece of the peer's listing at a
// time, not the peer's whole range: a persistent peer lists the removal
// records it keeps for a day too. The pieces cover the range exactly,
// whether it is the whole ring, wraps around the ring's top or not.
TEST_F(range_transfer, the_peers_keys_of_a_range_are_listed_a_piece_at_a_time) {
    const int count = 6 * static_cast<int>(keys_per_comparison);
    std::vector<id> keys;
    for (int i = 0; i < count; ++i) {
        store(remote.cache(), entry(i, 100));
        keys.push_back(entry(i, 0).key);
    }
    peer.described_keys = static_cast<std::size_t>(count);
    const std::size_t bound = 2 * keys_per_comparison;
    const id quarter = id::power_of_two(254);
    const chord::interval below_the_top{quarter, quarter + quarter + quarter};
    const chord::interval across_the_top{quarter + quarter + quarter, quarter};
    for (const chord::interval& range : {below_the_top, across_the_top}) {
        SCOPED_TRACE(::testing::Message() << range);
        peer.largest_listing = 0;
        replicate(42, &range);
        EXPECT_LE(peer.largest_listing, bound);
        for (const id& key : keys) {
            if (range.contains(key)) {
                EXPECT_NE(content(local.cache(), key), "absent") << key;
            }
        }
    }
    EXPECT_EQ(local_count(), keys.size()) << "the two halves make the whole ring";

    peer.largest_listing = 0;
    for (int i = 0; i < count; ++i) store(local.cache(), entry(i, 200, "newer"));
    migrate(everything);
    EXPECT_LE(peer.largest_listing, bound);
    EXPECT_TRUE(log.contains(log::log_level::info, "migrated 24576/24576 keys to 127.0.0.1:9"));

    peer.largest_listing = 0;
    for (const id& key : keys) ASSERT_FALSE(remote.cache().remove(key, sys::high_resolution_now()));
    replicate(43);
    EXPECT_LE(peer.largest_listing, bound) << "the whole ring, of removal records";
}

// The migration check and the hand-over hold a part of the local range at
// a time, not a listing of the whole range: an entry written here while the
// first part is compared, into a later part, is still listed and moved.
TEST_F(range_transfer, the_local_range_is_listed_a_part_at_a_time) {
    const int count = 2 * static_cast<int>(keys_per_comparison) + 10;
    const id start = everything.begin + one;
    std::vector<id> walk_distances;
    for (int i = 0; i < count; ++i) walk_distances.push_back(entry(i, 100).key - start);
    std::sort(walk_distances.begin(), walk_distances.end());
    peer.described_keys = static_cast<std::size_t>(count);
    // An entry beyond the first part in the walk's order, which starts at the range's beginning.
    const auto written_late = [&](const std::string& name) {
        for (int i = 0;; ++i) {
            const test_entry e = make_entry(name + " " + std::to_string(i), name, 0, 100);
            if (walk_distances[keys_per_comparison] < e.key - start) return e;
        }
    };
    for (const std::string name : {"migrated late", "handed late"}) {
        SCOPED_TRACE(name);
        for (int i = 0; i < count; ++i) store(local.cache(), entry(i, 100));
        const test_entry late = written_late(name);
        peer.on_describe = [&, written = false]() mutable {
            if (!std::exchange(written, true)) store(local.cache(), late);
        };
        if (name == "handed late") {
            peer.owner_for = [&](const id&) { return arc_over(everything, target); };
            hand_over(everything);
        } else {
            migrate(everything);
        }
        EXPECT_EQ(content(remote.cache(), late.key), name) << "the entry written while the first part was compared";
    }
}

// A peer that stops answering after its listing costs one time-out, not
// one a part: the pull, the migration check and the hand-over end at the
// next part's ping.
TEST_F(range_transfer, a_peer_that_stops_answering_is_asked_for_one_part_only) {
    const int count = 2 * static_cast<int>(keys_per_comparison) + 10;
    for (int i = 0; i < count; ++i) store(remote.cache(), entry(i, 100));
    peer.described_keys = 0;
    peer.answering_pings = 0;
    replicate(42);
    EXPECT_EQ(peer.descriptions, 1);
    EXPECT_FALSE(stamps.covers(target.id, everything, 42));

    peer.descriptions = 0;
    for (int i = 0; i < count; ++i) store(local.cache(), entry(i, 200, "newer"));
    migrate(everything);
    EXPECT_EQ(peer.descriptions, 1);

    peer.descriptions = 0;
    peer.owner_for = [&](const id&) { return arc_over(everything, target); };
    hand_over(everything);
    EXPECT_LE(peer.descriptions, 1);
}

TEST_F(range_transfer, pulled_removal_records_stay_within_the_record_limit) {
    testing::kernel_harness<flavour> limited({10, 1 << 20, 0});
    // Many more than one statement's share of records to forget.
    for (int i = 0; i < 200; ++i) {
        const test_entry e = entry(i, 100);
        store(remote.cache(), e);
        ASSERT_FALSE(remote.cache().remove(e.key, sys::high_resolution_now()));
    }
    ASSERT_EQ(remote.cache().statistics().removal_records, 200u);
    detail::replication_request request;
    request.requester = target;
    request.range = everything;
    range_pull<flavour>(limited.cache(), peer, stamps)(request);
    EXPECT_EQ(limited.cache().statistics().removal_records, limited.cache().removal_record_bounds().count);
}

TEST_F(range_transfer, a_pull_whose_keys_the_peer_left_undescribed_is_tried_again_with_the_same_stamp) {
    const test_entry described = entry(1, 100), undescribed = entry(2, 100);
    for (const auto& e : {described, undescribed}) store(remote.cache(), e);
    peer.described_keys = 1;
    replicate(42);
    EXPECT_EQ(content(local.cache(), undescribed.key), "absent");

    peer.described_keys = 1000;
    replicate(42);
    EXPECT_EQ(peer.listings, 2) << "the first pull did not cover the stamp";
    EXPECT_EQ(content(local.cache(), undescribed.key), "content 2");
}

TEST_F(range_transfer, copies_keep_their_metadata_pass_the_full_check_and_never_replace_newer_entries) {
    const test_entry compressed = entry(1, 100), forged = entry(2, 100), stale = entry(3, 100, "remote");
    for (const auto& e : {compressed, forged}) store(remote.cache(), e);
    store(local.cache(), entry(3, 200, "local"));
    const id forged_key = forged.key;
    peer.on_fetch = [&](network::entry_record& fetched) {
        fetched.metadata.xmin.aux = network::compressed_content_mark;
        if (testing::text_of(fetched.content) == "content 2") fetched.metadata.alias = testing::alias_buffer("other");
    };
    replicate(0);

    network::entry_metadata copied;
    ASSERT_FALSE(local.cache().find_metadata(compressed.key, 0, copied));
    EXPECT_EQ(copied.xmin.time, 100u);
    EXPECT_TRUE(network::is_compressed(copied));
    EXPECT_EQ(content(local.cache(), forged_key), "absent") << "an alias that does not hash to the key is refused";
    EXPECT_FALSE(local.cache().put(stale.key, 0, stale.record, put_flags::update | put_flags::copy));
    EXPECT_EQ(content(local.cache(), stale.key), "local 3");
}

TEST_F(range_transfer, an_arrival_ends_once_the_peer_handed_over_what_it_could) {
    const test_entry copied = entry(1, 100), gone = entry(2, 100), forged = entry(3, 100), late = entry(4, 100);
    for (const auto& e : {copied, gone, forged, late}) store(remote.cache(), e);
    peer.gone.insert(gone.key);
    peer.on_fetch = [&](network::entry_record& fetched) {
        if (testing::text_of(fetched.content) == "content 3") fetched.metadata.alias = testing::alias_buffer("other");
    };
    peer.unfetchable.insert(late.key);
    EXPECT_EQ(arrive(), chord::arrival_outcome::incomplete) << "a key the peer could not hand over is tried again";
    EXPECT_EQ(content(local.cache(), copied.key), "content 1");

    peer.unfetchable.clear();
    EXPECT_EQ(arrive(), chord::arrival_outcome::complete)
        << "a key gone from the peer, or refused here, would fail every pull";
    EXPECT_EQ(content(local.cache(), late.key), "content 4");
    EXPECT_EQ(content(local.cache(), forged.key), "absent");
    EXPECT_EQ(peer.listings, 2) << "no stamps: every arrival lists";
    EXPECT_FALSE(stamps.covers(target.id, everything, 1));

    replicate(42);
    EXPECT_FALSE(stamps.covers(target.id, everything, 42)) << "a replication still counts both as failures";
}

// The holder 9 holds nothing current; 10, another holder, does.
TEST_F(range_transfer, an_arrival_takes_the_first_holder_that_holds_the_range_current) {
    const test_entry held = entry(1, 100);
    store(remote.cache(), held);
    peer.arriving.insert(target.id);
    EXPECT_EQ(arrive(), chord::arrival_outcome::no_current_holder);
    EXPECT_EQ(content(local.cache(), held.key), "absent");

    const node_info next{id{10, 0, 0, 0}, target.endpoint};
    EXPECT_EQ(arrive({target, next}), chord::arrival_outcome::complete) << "the next holder";
    EXPECT_EQ(content(local.cache(), held.key), "content 1");
}

// Every holder holds nothing current: a node that may settle the range
// takes what each holds, unless one still pulls from a current holder.
TEST_F(range_transfer, an_arrival_settles_with_every_holder_when_none_holds_the_range_current) {
    const test_entry held = entry(1, 100);
    store(remote.cache(), held);
    const node_info next{id{10, 0, 0, 0}, target.endpoint};
    peer.arriving = {target.id, next.id};
    EXPECT_EQ(arrive({target, next}), chord::arrival_outcome::no_current_holder) << "a node that may not settle";
    peer.pulling = {next.id};
    EXPECT_EQ(arrive({target, next}, true), chord::arrival_outcome::no_current_holder)
        << "a holder still pulling from a current one";
    EXPECT_EQ(arrive({target, next}, true, 0), chord::arrival_outcome::complete)
        << "no other holder: what the node holds is all there is";
    peer.pulling.clear();
    EXPECT_EQ(arrive({target, next}, true), chord::arrival_outcome::complete);
    EXPECT_EQ(content(local.cache(), held.key), "content 1");
}

// The node back on its store finds its holder 9 came back empty; 10,
// farther on, took the range over while 9 was down and holds a newer
// version; 11, farther still, arrives on an empty store and lists nothing;
// 12 lists as current what it handed over as the ring formed.
TEST_F(range_transfer, a_settlement_takes_what_nodes_past_the_holders_hold_too) {
    store(local.cache(), entry(1, 100, "before"));
    testing::kernel_harness<flavour> farther;
    testing::kernel_harness<flavour> former_owner;
    store(farther.cache(), entry(1, 200, "taken over"));
    const node_info next{id{10, 0, 0, 0}, target.endpoint};
    const node_info empty{id{11, 0, 0, 0}, target.endpoint};
    const node_info handed_over{id{12, 0, 0, 0}, target.endpoint};
    peer.others[next.id] = &farther.cache();
    peer.others[handed_over.id] = &former_owner.cache();
    peer.arriving = {target.id, next.id, empty.id};
    peer.pulling = {empty.id};
    EXPECT_EQ(arrive({target, next, empty, handed_over}, false, 1, true), chord::arrival_outcome::no_current_holder)
        << "only a holder's word that it holds the range current counts";
    EXPECT_EQ(content(local.cache(), entry(1, 0).key), "before 1");
    EXPECT_EQ(arrive({target, next, empty, handed_over}, true, 1), chord::arrival_outcome::complete);
    EXPECT_EQ(content(local.cache(), entry(1, 0).key), "taken over 1");

    peer.pulling = {target.id};
    EXPECT_EQ(arrive({target, next, empty}, true, 1), chord::arrival_outcome::no_current_holder)
        << "unlike one farther on, a holder that refuses fails the settlement";
    peer.pulling = {empty.id};
    peer.unfetchable = {entry(2, 0).key};
    store(farther.cache(), entry(2, 300, "taken over"));
    EXPECT_EQ(arrive({target, next, empty}, true, 1), chord::arrival_outcome::no_current_holder)
        << "one farther on that listed, then could not be copied from";
}

TEST_F(range_transfer, the_move_statement_stores_entries_as_they_stand_after_the_full_check) {
    const auto move = [&](const std::string& alias, const network::entry_record& record) {
        buffer<scalable_allocator> bytes;
        EXPECT_FALSE(serialization::marshal_entry_record(record, bytes));
        return local.request(alias, network::node_request_move{slice(bytes.data(), bytes.size())}, 0);
    };
    test_entry marked = entry(1, 100);
    marked.record.metadata.xmin.aux = network::compressed_content_mark;
    const std::uint64_t before = local.cache().last_update();
    EXPECT_TRUE(std::holds_alternative<network::node_reply_ok>(move("entry 1", marked.record)));
    EXPECT_GT(local.cache().last_update(), before) << "the successor must learn of an entry moved in";
    network::entry_metadata stored;
    ASSERT_FALSE(local.cache().find_metadata(marked.key, 0, stored));
    EXPECT_EQ(stored.xmin.time, 100u);
    EXPECT_EQ(stored.xmin.aux, network::compressed_content_mark);

    test_entry forged = entry(2, 100);
    forged.record.metadata.alias = testing::alias_buffer("entry 3");
    const auto refused = move("entry 2", forged.record);
    ASSERT_TRUE(std::holds_alternative<network::node_reply_error>(refused));
    EXPECT_EQ(std::get<network::node_reply_error>(refused).error, boost::system::errc::invalid_argument);

    store(local.cache(), entry(4, 300, "newer"));
    EXPECT_TRUE(std::holds_alternative<network::node_reply_ok>(move("entry 4", entry(4, 200, "older").record)));
    EXPECT_EQ(content(local.cache(), entry(4, 0).key), "newer 4");
}

}  // namespace
}  // namespace kel::kernel
