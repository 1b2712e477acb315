#include "kernel/prefix_tree.hpp"

#include "core/log_capture.hpp"
#include "core/scoped_test_directory.hpp"
#include "kernel/persistence/entry_layout.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "kernel/testing/entries.hpp"

#include <leveldb/db.h>

#include <gtest/gtest.h>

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
    void put(const std::string& alias) { tree.on_put(id_of(alias), alias_buffer(alias)); }
    void remove(const std::string& alias) { tree.on_remove(id_of(alias)); }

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
    EXPECT_EQ(tree.size(), 0u);
}

TEST_F(prefix_tree_test, hooks_index_each_identifier_once) {
    put("same");
    put("same");  // a replaced entry
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.alias_count(), 1u);

    // An update inserts only what the index lacks, and ignores a missing alias.
    tree.on_update(id_of("same"), alias_buffer("other"));
    tree.on_update(id_of("updated"), alias_buffer("updated"));
    tree.on_update(id_of("no alias"), nullptr);
    EXPECT_EQ(tree.collect("o"), std::vector<std::string>{});
    EXPECT_EQ(tree.collect("u"), std::vector<std::string>{z("updated")});
    EXPECT_EQ(tree.size(), 2u);

    tree.on_remove_all();
    EXPECT_TRUE(capture.contains(log::log_level::debug, "remove_all: purging prefix tree"));
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_TRUE(tree.collect("s").empty());
    put("again");
    EXPECT_EQ(tree.collect("a"), std::vector<std::string>{z("again")});
}

// Random inserts and removals over a small alphabet, so that prefixes, splits
// and merges are frequent; after every step the tree answers like a sorted set.
TEST_F(prefix_tree_test, behaves_like_a_sorted_set_under_random_operations) {
    std::mt19937 random(20261213);
    std::set<std::string> model;
    const auto random_text = [&](std::size_t max_length) {
        std::string text(1 + random() % max_length, ' ');
        for (char& c : text) c = "ab\x80\xff"[random() % 4];
        return text;
    };
    for (int step = 0; step < 4000; ++step) {
        const std::string alias = random_text(6);
        if (random() % 3 == 0) {
            remove(alias);
            model.erase(z(alias));
        } else {
            put(alias);
            model.insert(z(alias));
        }
        const std::string prefix = random_text(4);
        ASSERT_EQ(tree.collect(prefix), under(model, prefix)) << "step " << step;
        ASSERT_EQ(tree.alias_count(), model.size()) << "step " << step;
    }
    for (const char first : {'a', 'b', '\x80', '\xff'}) {
        EXPECT_EQ(tree.collect(std::string(1, first)), under(model, std::string(1, first)));
    }
}

// Updates race on the same identifiers (the reader lock is upgraded to
// insert) while queries read: every alias ends up indexed once.
TEST_F(prefix_tree_test, concurrent_updates_index_each_alias_once) {
    constexpr int aliases = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < aliases; ++i) {
                const std::string alias = "c" + std::to_string(i);
                tree.on_update(id_of(alias), alias_buffer(alias));
                tree.collect("c1");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(aliases));
    EXPECT_EQ(tree.alias_count(), static_cast<std::uint32_t>(aliases));
    EXPECT_EQ(tree.collect("c").size(), static_cast<std::size_t>(aliases));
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
            ASSERT_FALSE(store.store(entry.key, entry.record, false));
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
    EXPECT_EQ(tree.load(store), 3u);
    EXPECT_EQ(tree.collect("x"), (std::vector<std::string>{z("x1"), z("x2")}));
    remove("x1");
    EXPECT_EQ(tree.collect("x"), std::vector<std::string>{z("x2")});

    persistence::none transient(depot);
    prefix_tree empty;
    EXPECT_EQ(empty.load(transient), 0u);
}

}  // namespace
}  // namespace kel::kernel
