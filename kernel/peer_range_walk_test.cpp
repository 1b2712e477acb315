// walk_peer_range lists a peer's range a piece at a time: joined, the
// pieces are the peer's keys of the range in the range's order, each once,
// whether the range is the whole ring, wraps around zero, is a few ids wide
// or holds a dense run of ids; a failed listing ends the walk with its error.
#include "kernel/peer_range_walk.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kel::kernel {
namespace {

using boost::system::error_code;

// A peer holding `keys`, listing them as a node does: in the range's order.
class set_peer final : public range_peer {
public:
    std::set<id> keys;
    int listings = 0;
    int failing_listing = -1;  // counted from 0

    error_code list_range(const node_info&, const chord::interval& range, std::vector<id>& ids, listing) override {
        ids.clear();
        if (listings++ == failing_listing) return make_error_code(boost::system::errc::timed_out);
        auto key = keys.upper_bound(range.begin);
        for (std::size_t left = keys.size(); left != 0; --left, ++key) {
            if (key == keys.end()) key = keys.begin();
            if (!range.contains(*key)) break;
            ids.push_back(*key);
        }
        return {};
    }
    error_code ping(const node_info&) override { return {}; }
    error_code arc_of(const node_info&, chord::arc&) override { return {}; }
    node_info self() const override { return {}; }
    peer_metadata describe(const node_info&, const std::vector<id>&, std::uint64_t) override { return {}; }
    error_code fetch_all(const node_info&, const std::vector<id>&, std::uint64_t,
                         std::vector<chord::fetched_entry>&) override {
        return {};
    }
    error_code move_all(const node_info&, const std::vector<chord::moved_entry>&,
                        std::vector<error_code>&) override {
        return {};
    }
    error_code owner_of(const id&, chord::arc&) override { return {}; }
};

class peer_range_walk : public ::testing::Test {
protected:
    peer_range_walk() {
        for (int i = 0; i < 30000; ++i) {
            const std::string name = "key " + std::to_string(i);
            peer.keys.insert(id::from_bytes(name.data(), name.size()));
        }
        for (std::uint64_t i = 0; i < 20000; ++i) peer.keys.insert(run + id{i, 0, 0, 0});
        for (std::uint64_t i = 0; i < 20; ++i) peer.keys.insert(short_run + id{i, 0, 0, 0});
    }

    // The pieces of a walk of `range`, joined.
    std::vector<id> walked(const chord::interval& range, error_code& error) {
        std::vector<id> joined;
        error = walk_peer_range(peer, {}, range, [&](const std::vector<id>& piece) {
            EXPECT_FALSE(piece.empty());
            joined.insert(joined.end(), piece.begin(), piece.end());
            return true;
        });
        return joined;
    }
    // The peer's keys of `range`, listed at once.
    std::vector<id> listed(const chord::interval& range) {
        std::vector<id> ids;
        EXPECT_FALSE(peer.list_range({}, range, ids, listing::current));
        return ids;
    }

    const id run = id::power_of_two(255);  // 20,000 consecutive ids
    const id short_run = id::power_of_two(200);  // 20 consecutive ids
    set_peer peer;
};

TEST_F(peer_range_walk, the_pieces_join_into_the_range_in_its_order) {
    const id top{~0ull, ~0ull, ~0ull, ~0ull};
    const id one{1, 0, 0, 0};
    const id stored = *std::next(peer.keys.begin(), 12345);
    struct row {
        const char* what;
        chord::interval range;
    };
    for (const row& r : {
             row{"whole ring from zero", {id{}, id{}}},
             row{"whole ring from a stored key, listed last", {stored, stored}},
             row{"around zero", {top - id::power_of_two(250), id::power_of_two(250)}},
             row{"to the top", {id::power_of_two(254), top}},
             row{"a few ids wide", {short_run - one, short_run + id{2, 0, 0, 0}}},
             row{"seventeen ids wide", {short_run + one, short_run + id{18, 0, 0, 0}}},
             row{"a single id", {short_run, short_run + one}},
             row{"nothing inside", {short_run + id{30, 0, 0, 0}, short_run + id{99, 0, 0, 0}}},
             row{"across the dense run", {run - id::power_of_two(240), run + id::power_of_two(240)}},
         }) {
        SCOPED_TRACE(r.what);
        const std::vector<id> expected = listed(r.range);
        error_code error;
        EXPECT_EQ(walked(r.range, error), expected);
        EXPECT_FALSE(error);
    }
}

TEST_F(peer_range_walk, a_failed_listing_ends_the_walk_with_its_error_after_the_pieces_before_it) {
    const chord::interval everything{id{}, id{}};
    const std::vector<id> all = listed(everything);
    peer.listings = 0;
    peer.failing_listing = 3;
    error_code error;
    const std::vector<id> joined = walked(everything, error);
    EXPECT_EQ(error, make_error_code(boost::system::errc::timed_out));
    EXPECT_EQ(peer.listings, 4);
    ASSERT_FALSE(joined.empty());
    ASSERT_LT(joined.size(), all.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), all.begin()));

    peer.listings = 0;
    peer.failing_listing = -1;
    EXPECT_FALSE(walk_peer_range(peer, {}, everything, [](const std::vector<id>&) { return false; }));
    EXPECT_EQ(peer.listings, 1) << "the visitor ended the walk";
}

}  // namespace
}  // namespace kel::kernel
