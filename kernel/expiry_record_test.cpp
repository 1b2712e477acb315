// An entry that expires leaves what a removal leaves. Whatever state this
// node's version of a key is in (expired and not yet found, found expired by
// a read or by the runner's trim or at start, removed while expired, removed
// while absent), every path that admits an entry from a peer refuses a copy
// written before the expiry and takes one written after it. And an entry
// that replaced nothing leaves no record when it expires.
#include "core/sys/clock.hpp"
#include "kernel/migration.hpp"
#include "kernel/range_pull.hpp"
#include "kernel/testing/kernel_harness.hpp"
#include "network/protocol/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;
using testing::id_of;

constexpr std::uint64_t second = 1'000'000;

const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 9);

// The range work's view of another node whose entries are `entries`: it
// lists, describes and hands them out as a node does (on the node's clock),
// takes moves into them and owns every key. `me` is the node the range work
// runs on.
template <typename P>
class cache_as_peer final : public range_peer {
public:
    cache_as_peer(cache<P>& entries, node_info me) : entries_(entries), me_(me) {}

    error_code ping(const node_info&) override { return {}; }
    error_code arc_of(const node_info& peer, chord::arc& reported) override {
        reported.self = reported.predecessor = reported.successor = peer;
        return {};
    }
    node_info self() const override { return me_; }
    error_code list_range(const node_info&, const chord::interval& range, std::vector<id>& ids, listing) override {
        return entries_.find_range(range, sys::high_resolution_now(), ids);
    }
    peer_metadata describe(const node_info&, const std::vector<id>& keys, std::uint64_t now) override {
        peer_metadata result;
        for (const id& key : keys) {
            network::entry_metadata metadata;
            if (!entries_.find_metadata(key, now, metadata)) result.described[key] = metadata;
        }
        return result;
    }
    error_code fetch_all(const node_info&, const std::vector<id>& keys, std::uint64_t now,
                         std::vector<chord::fetched_entry>& fetched) override {
        fetched.assign(keys.size(), {});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            bool loaded = false;
            fetched[i].error = entries_.find(keys[i], now, fetched[i].entry, loaded);
        }
        return {};
    }
    error_code move_all(const node_info&, const std::vector<chord::moved_entry>& moved,
                        std::vector<error_code>& outcomes) override {
        outcomes.clear();
        for (const auto& [key, entry] : moved) {
            outcomes.push_back(entries_.put(key, 0, entry, put_flags::update | put_flags::copy));
        }
        return {};
    }
    error_code owner_of(const id& key, chord::arc& owner) override {
        // ]key; key]: the whole ring.
        owner.self = owner.predecessor = owner.successor = node_info{key, loopback};
        return {};
    }

private:
    cache<P>& entries_;
    const node_info me_;
};

template <typename P>
class expiry_record_test : public ::testing::Test {
protected:
    using harness = testing::kernel_harness<P>;

    const std::string alias = "expiring entry";
    const id key = id_of(alias);
    const chord::interval everything{id{7, 7, 7, 7}, id{7, 7, 7, 7}};
    const node_info tested_node{id{8, 0, 0, 0}, loopback};
    const node_info holder_node{id{9, 0, 0, 0}, loopback};
    // Times on the real clock: a copy from a peer is weighed on it.
    const std::uint64_t now = sys::high_resolution_now();
    const std::uint64_t old_written = now - 60 * second;   // the copy the node away kept
    const std::uint64_t update_written = now - 30 * second;
    const std::uint64_t update_expiry = now - 10 * second;
    const std::uint64_t removed_absent = now - 5 * second;
    const std::uint64_t new_written = now - 1 * second;    // after every removal

    static bool ok(const node_message& reply) { return std::holds_alternative<network::node_reply_ok>(reply); }
    static bool not_found(const node_message& reply) {
        const auto* failed = std::get_if<network::node_reply_error>(&reply);
        return failed != nullptr && failed->error == make_error_code(kernel_error::not_found);
    }

    // What a client reads now: the content, or "absent".
    std::string read(harness& node) {
        std::string content;
        const node_message reply = node.request(alias, network::node_request_get{}, sys::high_resolution_now(), 0, &content);
        return not_found(reply) ? "absent" : content;
    }

    void put(harness& node, const std::string& content, std::uint64_t at, std::uint64_t expiry = 0) {
        ASSERT_TRUE(ok(node.request(alias, network::node_request_update{alias_bytes(alias), slice(content), expiry}, at)));
    }
    // The old version, then an update of it that has expired by now.
    void expired_update(harness& node) {
        ASSERT_NO_FATAL_FAILURE(put(node, "old", old_written));
        ASSERT_NO_FATAL_FAILURE(put(node, "updated", update_written, update_expiry));
    }
    // The version `node` holds as a peer fetches it, at `at` (now when 0).
    network::entry_record held_by_at(harness& node, std::uint64_t at) {
        network::entry_record entry;
        bool loaded = false;
        EXPECT_FALSE(node.cache().find(key, at != 0 ? at : sys::high_resolution_now(), entry, loaded));
        return entry;
    }
    network::entry_record held_by(harness& node) { return held_by_at(node, 0); }
    // `entry` as the replica of its move reaches `node`, at `at`.
    void move_in(harness& node, const network::entry_record& entry, std::uint64_t at) {
        shared_buffer marshalled = make_buffer();
        ASSERT_FALSE(serialization::marshal_entry_record(entry, *marshalled));
        const std::uint64_t replica = chord::carrier_flags::skip_interval_check | chord::carrier_flags::replica |
                                      chord::carrier_flags::reserved_alias;
        const chord::chord_carrier_request carrier(holder_node, key, replica,
                                                   network::node_request_move{slice(marshalled->data(), marshalled->size())},
                                                   2, at, 0);
        ASSERT_TRUE(ok(node.kernel().execute(carrier, nullptr).reply));
    }
};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(expiry_record_test, flavours);

TYPED_TEST(expiry_record_test, every_path_from_a_peer_refuses_what_an_expiry_or_removal_replaced) {
    using P = TypeParam;
    using harness = typename TestFixture::harness;
    auto& t = *this;
    struct state {
        const char* what;
        testing::kernel_limits limits;
        std::function<void(harness& tested)> reach;
        bool persistent_only = false;
        std::uint64_t removed_at = 0;  // a client's removal after the update, if any
    };
    const testing::kernel_limits roomy;
    const state states[] = {
        {"expired, not yet found", roomy, [&](harness& n) { ASSERT_NO_FATAL_FAILURE(t.expired_update(n)); }},
        {"expired, found by a read", roomy,
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.expired_update(n));
             ASSERT_EQ(t.read(n), "absent");
         }},
        {"expired, trimmed by the statement runner at the entry limit", {1, 1ull << 30, 0},
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.expired_update(n));
             n.request("another entry", network::node_request_get{}, sys::high_resolution_now());
             EXPECT_EQ(n.kernel().entries().expiries().size(), 0u);
         }},
        {"expired while the node was down", roomy,
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.expired_update(n));
             n.restart();
         },
         true},
        {"removed while expired", roomy,
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.expired_update(n));
             EXPECT_TRUE(t.not_found(n.request(t.alias, network::node_request_remove{}, sys::high_resolution_now())));
         },
         false, t.now},
        {"absent, then removed", roomy,
         [&](harness& n) {
             EXPECT_TRUE(t.not_found(n.request(t.alias, network::node_request_remove{}, t.removed_absent)));
         },
         false, t.removed_absent},
        {"absent, then removed and read", roomy,
         [&](harness& n) {
             EXPECT_TRUE(t.not_found(n.request(t.alias, network::node_request_get_remove{}, t.removed_absent)));
         },
         false, t.removed_absent},
        // An older copy shows that it did replace something after all.
        {"expired, written where it replaced nothing", roomy,
         [&](harness& n) { ASSERT_NO_FATAL_FAILURE(t.put(n, "updated", t.update_written, t.update_expiry)); }},
    };

    // Each path hands the copy that `holder` holds to `tested`.
    struct path {
        const char* what;
        std::function<void(harness& tested, harness& holder)> admit;
    };
    const auto pull = [&](harness& tested, harness& holder, bool arrival) {
        cache_as_peer<P> peer(holder.cache(), t.tested_node);
        range_pull_stamps stamps;
        detail::replication_request request;
        request.requester = t.holder_node;
        request.range = t.everything;
        bool completed = false;
        if (arrival) {
            request.done = [&](chord::arrival_outcome outcome) {
                completed = outcome == chord::arrival_outcome::complete;
            };
            request.source = {{t.holder_node}, 1, false};
        }
        range_pull<P>(tested.cache(), peer, stamps)(request);
        EXPECT_EQ(completed, arrival);
    };
    const auto migrate = [&](harness& tested, harness& holder, bool hand_over) {
        cache_as_peer<P> peer(tested.cache(), t.holder_node);
        migration_stamps stamps;
        migration<P> work(holder.cache(), peer, 1, stamps);
        if (hand_over) {
            work.hand_over(t.holder_node, t.everything);
            return;
        }
        detail::migration_request request;
        request.requester = t.tested_node;
        request.range = t.everything;
        work(request);
    };
    const path paths[] = {
        {"the replicator's pull", [&](harness& tested, harness& holder) { pull(tested, holder, false); }},
        {"the pull of an arriving range", [&](harness& tested, harness& holder) { pull(tested, holder, true); }},
        {"a brought read",
         [&](harness& tested, harness& holder) { tested.kernel().keep_copy(t.key, t.held_by(holder)); }},
        {"the replica of a move",
         [&](harness& tested, harness& holder) {
             ASSERT_NO_FATAL_FAILURE(t.move_in(tested, t.held_by(holder), sys::high_resolution_now()));
         }},
        {"the migrator's move", [&](harness& tested, harness& holder) { migrate(tested, holder, false); }},
        {"a hand-over", [&](harness& tested, harness& holder) { migrate(tested, holder, true); }},
    };

    struct offered {
        const char* what;
        std::uint64_t written;
        std::string content;
        std::string expected;
    };
    // A write after the update outweighs its expiry's record even when made
    // before the expiry: the node that holds the expired version missed it.
    const offered copies[] = {{"a copy from before", t.old_written, "old", "absent"},
                              {"a copy written after the update, before its expiry", t.update_written + 5 * second,
                               "between", "between"},
                              {"a copy written since", t.new_written, "new", "new"}};

    for (const state& s : states) {
        if (s.persistent_only && !P::persistent) continue;
        for (const path& p : paths) {
            for (const offered& copy : copies) {
                SCOPED_TRACE(std::string(s.what) + " / " + p.what + " / " + copy.what);
                harness tested(s.limits);
                harness holder;
                ASSERT_NO_FATAL_FAILURE(s.reach(tested));
                ASSERT_NO_FATAL_FAILURE(t.put(holder, copy.content, copy.written));
                ASSERT_NO_FATAL_FAILURE(p.admit(tested, holder));
                const bool removed_later = s.removed_at != 0 && copy.written < s.removed_at;
                const std::string expected = removed_later ? "absent" : copy.expected;
                EXPECT_EQ(t.read(tested), expected);
                if (P::persistent) {
                    tested.restart();
                    EXPECT_EQ(t.read(tested), expected) << "after a restart";
                }
            }
        }
    }
}

// Whether an expired version leaves the record of its expiry, by what it
// was written over here; and the mark of one that replaced nothing survives
// a restart and travels with its copies.
TYPED_TEST(expiry_record_test, only_a_version_that_replaced_nothing_leaves_no_record) {
    using harness = typename TestFixture::harness;
    auto& t = *this;
    const auto expiring = [&](harness& n) { ASSERT_NO_FATAL_FAILURE(t.put(n, "v", t.update_written, t.update_expiry)); };
    // Removed at old_written + `later`: the records that expire first leave memory first.
    const auto removed = [&](harness& n, const std::string& alias, std::uint64_t later) {
        const std::uint64_t at = t.old_written + later;
        ASSERT_TRUE(t.ok(n.request(alias, network::node_request_put{alias_bytes(alias), slice("r", 1), 0}, at)));
        ASSERT_TRUE(t.ok(n.request(alias, network::node_request_remove{}, at + 1)));
    };
    // A write's copy, from the node that ran it (a put's, or an update's).
    const auto write_copy = [&](harness& n, bool is_put) {
        const slice content("v", 1);
        const node_message request =
            is_put ? node_message(network::node_request_put{alias_bytes(t.alias), content, t.update_expiry})
                : node_message(network::node_request_update{alias_bytes(t.alias), content, t.update_expiry});
        ASSERT_TRUE(t.ok(n.write_copy(t.alias, request, t.update_written)));
    };
    // A copy of a version that replaced nothing where it was written.
    const auto copied_in = [&](harness& n) {
        harness writer;
        ASSERT_NO_FATAL_FAILURE(expiring(writer));
        ASSERT_NO_FATAL_FAILURE(t.move_in(n, t.held_by_at(writer, t.update_written), t.update_written));
    };
    struct row {
        const char* what;
        testing::kernel_limits limits;
        std::function<void(harness&)> write;  // leaves the key with a version expired by now
        bool leaves_record;
    };
    const row rows[] = {
        {"created with an expiry where nothing was", {}, expiring, false},
        {"written over an entry", {}, [&](harness& n) { ASSERT_NO_FATAL_FAILURE(t.expired_update(n)); }, true},
        {"written over a removal record", {},
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(removed(n, t.alias, 0));
             ASSERT_NO_FATAL_FAILURE(expiring(n));
         },
         true},
        // Records beyond the bounds (2 here) leave memory; a persistent
        // store keeps them, a transient node forgets them.
        {"written over a removal record pushed out of memory", {2, 1ull << 30, 0},
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(removed(n, t.alias, 0));
             std::uint64_t later = 0;
             for (const char* other : {"other 1", "other 2", "other 3"}) {
                 ASSERT_NO_FATAL_FAILURE(removed(n, other, later += 10));
             }
             ASSERT_NO_FATAL_FAILURE(expiring(n));
         },
         TypeParam::persistent},
        {"given its expiry later", {},
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.put(n, "v", t.old_written));
             ASSERT_TRUE(t.ok(n.request(t.alias, network::node_request_expires_at{t.update_expiry}, t.update_written)));
         },
         true},
        {"a copy of one that replaced nothing, taken where nothing was", {}, copied_in, false},
        // Where the node before created the key with a put (a session
        // token), no copy leaves a record; an update there may have written
        // over a version this node never held.
        {"a put's write copy, taken where nothing was", {}, [&](harness& n) { write_copy(n, true); }, false},
        {"an update's write copy, taken where nothing was", {}, [&](harness& n) { write_copy(n, false); }, true},
        {"a copy of one that replaced nothing, taken over an older version", {},
         [&](harness& n) {
             ASSERT_NO_FATAL_FAILURE(t.put(n, "old", t.old_written));
             ASSERT_NO_FATAL_FAILURE(copied_in(n));
         },
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        harness node(r.limits);
        ASSERT_NO_FATAL_FAILURE(r.write(node));
        network::entry_metadata before;
        ASSERT_FALSE(node.cache().find_metadata(t.key, t.update_written, before));
        EXPECT_EQ(network::replaced_nothing(before), !r.leaves_record);
        // The mark is stored with the version, and its expiry is found at
        // the load when the node starts again; a transient node's by a read.
        if (TypeParam::persistent) {
            network::entry_metadata stored;
            ASSERT_FALSE(node.cache().persistence().read_metadata(t.key, stored));
            EXPECT_EQ(network::replaced_nothing(stored), !r.leaves_record);
            node.restart(r.limits);
        }
        EXPECT_EQ(t.read(node), "absent");
        network::entry_metadata after;
        const bool recorded = !node.cache().find_metadata(t.key, sys::high_resolution_now(), after);
        EXPECT_EQ(recorded, r.leaves_record);
        if (recorded) {
            EXPECT_TRUE(network::is_removal(after));
            EXPECT_EQ(after.xmin.time, before.xmin.time + 1) << "the record ranks right after the version";
            EXPECT_EQ(after.expiry, t.update_expiry + removal_retention_micros) << "kept a day after the expiry";
        }
    }
}

}  // namespace
}  // namespace kel::kernel
