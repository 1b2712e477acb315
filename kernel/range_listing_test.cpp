// find_range walks the store's key order in slices: the same identifiers as
// a test of every stored one against the range, for ranges that wrap or not;
// a limit keeps the first ones from the range's beginning; a listing in
// parts lists each key once and the keys written ahead of it; a listing too
// long for one reply is refused rather than built; and a walk the store
// cannot finish fails rather than answer with a part of the range.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace kel::kernel {
namespace {

using testing::alias_bytes;

using testing::t0;
constexpr int stored = 9000;  // more than two slices of the walk

std::string listed_name(int i) { return "listed/" + std::to_string(i); }

template <typename P>
class range_listing : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < stored; ++i) {
            node.request(listed_name(i), network::node_request_put{alias_bytes(listed_name(i)), slice("v", 1), 0}, t0);
            keys.push_back(testing::id_of(listed_name(i)));
        }
        std::sort(keys.begin(), keys.end());
    }

    std::vector<id> listed(const chord::interval& range,
                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        std::vector<id> ids;
        EXPECT_FALSE(node.cache().find_range(range, t0, ids, limit));
        return ids;
    }

    std::vector<id> inside(const chord::interval& range) const {
        std::vector<id> result;
        std::copy_if(keys.begin(), keys.end(), std::back_inserter(result),
                     [&](const id& key) { return range.contains(key); });
        return result;
    }

    testing::kernel_harness<P> node;
    std::vector<id> keys;  // ascending
};

using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(range_listing, flavours);

TYPED_TEST(range_listing, lists_what_the_range_contains) {
    const std::vector<id>& keys = this->keys;
    const id top{~0ull, ~0ull, ~0ull, ~0ull};
    struct row {
        const char* what;
        chord::interval range;
    };
    const row rows[] = {
        {"whole ring from zero", {id{}, id{}}},
        {"whole ring from a stored key", {keys[100], keys[100]}},
        {"upwards", {keys[10], keys[5000]}},
        {"upwards, ends just below keys", {keys[10] - id{1, 0, 0, 0}, keys[5000] - id{1, 0, 0, 0}}},
        {"wrapping", {keys[8000], keys[700]}},
        {"from the top", {top, keys[300]}},
        {"to the top", {keys[6000], top}},
        {"to zero", {keys[6000], id{}}},
        {"no key inside", {keys[42], keys[42] + id{1, 0, 0, 0}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(this->listed(r.range), this->inside(r.range));
    }
}

TYPED_TEST(range_listing, a_limit_keeps_the_first_keys_around_the_ring) {
    const std::vector<id>& keys = this->keys;
    // From keys[stored - 3] on: the last two keys, then the first ones.
    const chord::interval range{keys[stored - 3], keys[stored - 3]};
    const std::vector<id> expected = {keys[0], keys[1], keys[2], keys[stored - 2], keys[stored - 1]};
    EXPECT_EQ(this->listed(range, 5), expected);
}

// A listing in parts resumes after the last key it walked: across many part
// boundaries and the ring's top, each key comes once, in the walk's order,
// and a key written between two parts beyond the walk's reach is listed.
TYPED_TEST(range_listing, a_listing_in_parts_lists_each_key_once_and_the_keys_written_ahead) {
    const std::vector<id>& keys = this->keys;
    const chord::interval range{keys[8000], keys[700]};
    const id start = range.begin + id{1, 0, 0, 0};
    constexpr std::size_t most = 97;
    std::vector<id> walked;
    std::vector<id> written_ahead;
    int written = 0;
    const auto visit = [&](const std::vector<id>& part) {
        EXPECT_FALSE(part.empty());
        EXPECT_LE(part.size(), most);
        walked.insert(walked.end(), part.begin(), part.end());
        const std::string name = "written/" + std::to_string(written++);
        this->node.request(name, network::node_request_put{alias_bytes(name), slice("w", 1), 0}, t0);
        const id key = testing::id_of(name);
        if (range.contains(key) && part.back() - start < key - start) written_ahead.push_back(key);
        return true;
    };
    ASSERT_FALSE(this->node.cache().find_range_in_parts(range, t0, most, visit));
    for (std::size_t i = 1; i < walked.size(); ++i) {
        ASSERT_LT(walked[i - 1] - start, walked[i] - start) << "at " << i << " of " << walked.size();
    }
    std::vector<id> expected = this->inside(range);
    expected.insert(expected.end(), written_ahead.begin(), written_ahead.end());
    std::sort(expected.begin(), expected.end());
    std::vector<id> listed = walked;
    std::sort(listed.begin(), listed.end());
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), expected.begin(), expected.end()));
    EXPECT_GE(written_ahead.size(), 1u);
}

TYPED_TEST(range_listing, a_listing_longer_than_a_reply_is_refused) {
    range_handlers none;
    executor<TypeParam> small_replies(this->node.cache(), none, stored - 1);
    const chord::interval whole_ring{id{}, id{}};
    const message_variant refused = small_replies(find_range{{}, whole_ring});
    EXPECT_EQ(std::get<statement_failed>(refused).error,
              boost::system::errc::make_error_code(boost::system::errc::message_size));

    executor<TypeParam> large_enough(this->node.cache(), none, stored);
    const message_variant listed = large_enough(find_range{{}, whole_ring});
    const auto& content = std::get<statement_content>(listed);
    std::vector<id> ids;
    serialization::input_window in(content.content->data(), content.content->size());
    ASSERT_FALSE(serialization::unmarshal_id_list(in, ids));
    EXPECT_EQ(ids, this->keys);
}

// A transient store whose key walk fails after its first slice.
class store_failing_after_one_slice : public persistence::none {
public:
    using persistence::none::none;
    error_code walk_from(const id& first, std::size_t limit, const entry_visitor& visit) {
        if (slices_read_++ > 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);
        return persistence::none::walk_from(first, limit, visit);
    }

private:
    int slices_read_ = 0;
};

TEST(range_listing_failure, a_store_error_during_the_walk_fails_the_listing) {
    config::configuration configuration;
    store_failing_after_one_slice store(configuration.global.depot);
    prefix_tree aliases;
    cache<store_failing_after_one_slice> entries(configuration, store, aliases);
    ASSERT_FALSE(entries.run());
    for (int i = 0; i < stored; ++i) {
        const testing::test_entry entry = testing::make_entry(listed_name(i), "v");
        ASSERT_FALSE(entries.put(entry.key, t0, entry.record, 0));
    }
    range_handlers none;
    executor<store_failing_after_one_slice> run(entries, none);
    const message_variant listed = run(find_range{{}, chord::interval{id{}, id{}}});
    ASSERT_TRUE(std::holds_alternative<statement_failed>(listed));
    EXPECT_EQ(std::get<statement_failed>(listed).error, boost::system::errc::make_error_code(boost::system::errc::io_error));
}

}  // namespace
}  // namespace kel::kernel
