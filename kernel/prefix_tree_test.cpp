#include "kernel/prefix_tree.hpp"

#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "network/protocol/entry_layout.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "kernel/testing/entries.hpp"

#include <leveldb/db.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kel::kernel {
namespace {

using kel::testing::alias_buffer;
using kel::testing::id_of;

// Aliases as the tree holds them: with their terminating zero.
std::string z(const std::string& alias) { return alias + '\0'; }

std::vector<std::string> under(const std::set<std::string>& model, const std::string& prefix) {
    std::vector<std::string> result;
    if (prefix.empty()) return result;
    for (auto it = model.lower_bound(prefix); it != model.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
        result.push_back(*it);
    }
    return result;
}

class prefix_tree_test : public ::testing::Test {
protected:
    void put(const std::string& alias) { tree.on_put(alias_buffer(alias)); }
    void remove(const std::string& alias) { tree.on_remove(alias_buffer(alias)); }

    kel::testing::log_capture capture;
    prefix_tree tree;
};

TEST_F(prefix_tree_test, collects_the_aliases_under_a_prefix_in_byte_order) {
    for (const char* alias : {"ac", "ab", "abc", "b", "a\xff", "a"}) put(alias);
    EXPECT_EQ(tree.alias_count(), 6u);

    struct collect_case {
        const char* name;
        std::string prefix;
        std::vector<std::string> expected;
    };
    const collect_case cases[] = {
        {"a shared first byte", "a", {z("a"), z("ab"), z("abc"), z("ac"), z("a\xff")}},
        {"a prefix ending inside a label", "ab", {z("ab"), z("abc")}},
        {"an alias with its zero", z("ab"), {z("ab")}},
        {"bytes above 0x7f sort last", "a\xff", {z("a\xff")}},
        {"no alias under it", "abd", {}},
        {"nothing shares its first byte", "c", {}},
        {"empty prefix", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tree.collect(c.prefix), c.expected);
    }
}

TEST_F(prefix_tree_test, splitting_and_merging_keep_every_alias) {
    // "ab" and "abc" share "ab": the second insert splits, the removals merge.
    put("abc");
    put("ab");
    put("abd");
    EXPECT_EQ(tree.collect("a"), (std::vector<std::string>{z("ab"), z("abc"), z("abd")}));
    remove("abc");
    EXPECT_EQ(tree.collect("ab"), (std::vector<std::string>{z("ab"), z("abd")}));
    remove("ab");
    EXPECT_EQ(tree.collect("a"), (std::vector<std::string>{z("abd")}));
    remove("absent");
    remove("abd");
    EXPECT_TRUE(tree.collect("a").empty());
    EXPECT_EQ(tree.alias_count(), 0u);
}

TEST_F(prefix_tree_test, hooks_keep_each_alias_once_and_ignore_a_missing_one) {
    put("same");
    put("same");
    tree.on_put(nullptr);
    tree.on_put(make_buffer());
    tree.on_remove(nullptr);
    EXPECT_EQ(tree.alias_count(), 1u);
    EXPECT_EQ(tree.collect("s"), std::vector<std::string>{z("same")});

    tree.on_remove_all();
    EXPECT_TRUE(capture.contains(log::log_level::debug, "remove_all: purging prefix tree"));
    EXPECT_EQ(tree.alias_count(), 0u);
    EXPECT_TRUE(tree.collect("s").empty());
    put("again");
    EXPECT_EQ(tree.collect("a"), std::vector<std::string>{z("again")});
}

// Random inserts and removals over a small alphabet, so that prefixes, splits
// and merges are frequent; after every step the tree answers like a sorted set.
// Zero-terminated aliases are never prefixes of one another; raw texts (an
// update's alias is not checked) are, so they also reach the nodes that are
// an alias end and an inner node at once. Long texts give labels too long to
// be kept inside a node, which splits cut and merges join.
TEST_F(prefix_tree_test, behaves_like_a_sorted_set_under_random_operations) {
    struct variant {
        const char* name;
        bool terminated;
        std::size_t max_length;
    };
    for (const variant& v : {variant{"zero-terminated aliases", true, 6}, variant{"raw texts", false, 6},
                             variant{"long aliases", true, 40}}) {
        SCOPED_TRACE(v.name);
        const bool terminated = v.terminated;
        prefix_tree index;
        std::mt19937 random(20261213);
        std::set<std::string> model;
        const auto random_text = [&](std::size_t max_length) {
            std::string text(1 + random() % max_length, ' ');
            for (char& c : text) c = "ab\x80\xff"[random() % 4];
            return text;
        };
        for (int step = 0; step < 4000; ++step) {
            const std::string text = random_text(v.max_length);
            const std::string alias = terminated ? z(text) : text;
            if (random() % 3 == 0) {
                index.on_remove(kel::testing::buffer_of(alias));
                model.erase(alias);
            } else {
                index.on_put(kel::testing::buffer_of(alias));
                model.insert(alias);
            }
            const std::string prefix = random_text(4);
            ASSERT_EQ(index.collect(prefix), under(model, prefix)) << "step " << step;
            ASSERT_EQ(index.alias_count(), model.size()) << "step " << step;
        }
        for (const char first : {'a', 'b', '\x80', '\xff'}) {
            EXPECT_EQ(index.collect(std::string(1, first)), under(model, std::string(1, first)));
        }
    }
}

// Thousands of aliases per query, enough that each shard's tree is deep and
// wide: added in ascending, descending and random order, then mostly taken out in
// random order, the index answers like a sorted set all along.
TEST_F(prefix_tree_test, keeps_order_across_many_aliases_added_and_removed) {
    constexpr int count = 20000;
    std::vector<std::string> aliases;
    for (int i = 0; i < count; ++i) aliases.push_back(z("m/" + std::to_string(i % 7) + "/" + std::to_string(i)));
    std::sort(aliases.begin(), aliases.end());
    std::vector<std::string> descending(aliases.rbegin(), aliases.rend());
    std::vector<std::string> shuffled = aliases;
    std::mt19937 random(20261214);
    std::shuffle(shuffled.begin(), shuffled.end(), random);

    for (const auto* order : {&aliases, &descending, &shuffled}) {
        prefix_tree index;
        std::set<std::string> model;
        const auto check = [&](const char* when) {
            for (const std::string prefix : {"m", "m/3", "m/3/1", "m/6/19999", "n"}) {
                ASSERT_EQ(index.collect(prefix), under(model, prefix)) << when << ", prefix " << prefix;
            }
            ASSERT_EQ(index.alias_count(), model.size()) << when;
        };
        for (const std::string& alias : *order) {
            index.on_put(kel::testing::buffer_of(alias));
            model.insert(alias);
        }
        check("after the puts");
        std::vector<std::string> removals = *order;
        std::shuffle(removals.begin(), removals.end(), random);
        removals.resize(count - count / 20);
        for (std::size_t i = 0; i < removals.size(); ++i) {
            index.on_remove(kel::testing::buffer_of(removals[i]));
            model.erase(removals[i]);
            if (i % 5000 == 0) check("during the removals");
        }
        check("after the removals");
        for (const std::string& alias : removals) {
            index.on_put(kel::testing::buffer_of(alias));
            model.insert(alias);
        }
        check("after putting them back");
    }
}

// Puts, alias changes and removals on many threads at once, over aliases
// that share prefixes (so that threads split and merge the same nodes), while
// queries read: the index ends as the last operation of each thread left it.
TEST_F(prefix_tree_test, concurrent_puts_and_removals_keep_each_alias) {
    constexpr int threads_count = 8;
    constexpr int per_thread = 400;
    const auto alias_of = [](int t, int i) { return "p/" + std::to_string(i) + "/" + std::to_string(t); };
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const shared_buffer replaced = alias_buffer("replaced/" + std::to_string(t) + "/" + std::to_string(i));
                const shared_buffer alias = alias_buffer(alias_of(t, i));
                tree.on_put(replaced);
                tree.on_remove(replaced);
                tree.on_put(alias);
                if (i % 2 == 0) tree.on_remove(alias);
                tree.collect("p/1");
            }
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> model;
    for (int t = 0; t < threads_count; ++t) {
        for (int i = 1; i < per_thread; i += 2) model.insert(z(alias_of(t, i)));
    }
    EXPECT_EQ(tree.alias_count(), model.size());
    EXPECT_EQ(tree.collect("p"), under(model, "p"));
    EXPECT_TRUE(tree.collect("r").empty());
}

TEST_F(prefix_tree_test, loads_the_aliases_of_the_store) {
    kel::testing::scoped_test_directory directory;
    config::depot depot;
    depot.root = directory.path() / "db";
    {
        persistence::key_value store(depot);
        ASSERT_FALSE(store.run());
        for (const char* alias : {"x1", "x2", "y"}) {
            const auto entry = kel::testing::make_entry(alias, "content");
            ASSERT_FALSE(store.store(entry.key, entry.record, nullptr));
        }
        const auto no_alias = kel::testing::make_entry("no alias", "content");
        auto metadata = no_alias.record.metadata;
        metadata.alias.reset();
        ASSERT_FALSE(store.store_metadata(no_alias.key, metadata));
    }
    {
        // A metadata record that cannot be decoded.
        leveldb::DB* raw = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), depot.root.string(), &raw).ok());
        const auto key = persistence::make_metadata_key(id_of("corrupt"));
        raw->Put(leveldb::WriteOptions(), leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()), "");
        delete raw;
    }
    persistence::key_value store(depot);
    ASSERT_FALSE(store.run());
    // An abandoned start loads nothing.
    const std::atomic<bool> abandoned{true};
    prefix_tree left;
    EXPECT_EQ(left.load(store, abandoned), 0u);
    const std::atomic<bool> going_on{false};
    EXPECT_EQ(tree.load(store, going_on), 3u);
    EXPECT_EQ(tree.collect("x"), (std::vector<std::string>{z("x1"), z("x2")}));
    remove("x1");
    EXPECT_EQ(tree.collect("x"), std::vector<std::string>{z("x2")});

    persistence::none transient(depot);
    prefix_tree empty;
    EXPECT_EQ(empty.load(transient, going_on), 0u);
}

}  // namespace
}  // namespace kel::kernel
