// The entry cache under load and across restarts: eviction, the resident
// gauges, persistence first, and statements racing on one entry.
#include "kernel/testing/kernel_harness.hpp"
#include "kernel/testing/statement_time.hpp"

#include "core/testing/log_capture.hpp"
#include "kernel/testing/log_hook_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace kel::kernel {
namespace {

using network::node_message;
using testing::alias_bytes;

using testing::t0;

std::string key_name(int i) { return "key" + std::to_string(i); }
std::string value(int i) { return "value of " + std::to_string(i); }

template <typename P>
node_message put_request(const std::string& alias, const std::string& content, std::uint64_t expiry = 0) {
    return network::node_request_put{alias_bytes(alias), slice(content), expiry};
}

template <typename Harness>
bool read(Harness& node, const std::string& alias, std::string& content, std::uint64_t now = t0) {
    return std::holds_alternative<network::node_reply_content>(
        node.request(alias, network::node_request_get{}, now, 0, &content));
}

template <typename Harness>
void fill(Harness& node, int first, int last) {
    for (int i = first; i < last; ++i) {
        const std::string alias = key_name(i), content = value(i);
        ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
            node.request(alias, network::node_request_put{alias_bytes(alias), slice(content), 0}, t0)));
    }
}

template <typename P>
class cache_test : public ::testing::Test {};
using flavours = ::testing::Types<persistence::none, persistence::key_value>;
TYPED_TEST_SUITE(cache_test, flavours);

TYPED_TEST(cache_test, eviction_starts_above_a_limit_and_stops_at_90_percent) {
    struct row {
        int entries;
        std::uint64_t resident_after;
    };
    // Entry limit 10: at the limit nothing goes; one above it, the oldest
    // contents go until 9 (90 %) are left.
    const row rows[] = {{10, 10}, {11, 9}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.entries);
        testing::kernel_harness<TypeParam> node({10, 1 << 20, 0});
        fill(node, 0, r.entries);
        EXPECT_EQ(node.cache().resident_count(), r.resident_after);
    }
}

TYPED_TEST(cache_test, expiry_boundaries) {
    struct row {
        const char* what;
        std::uint64_t expiry;
        std::uint64_t now;
        bool found;
    };
    const row rows[] = {
        {"no expiry", 0, t0, true},          {"expiry after now", t0 + 1, t0, true},
        {"expiry equal to now", t0, t0, false}, {"expiry before now", t0 - 1, t0, false},
        {"now 0", t0 - 1, 0, true},
    };
    testing::kernel_harness<TypeParam> node;
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string alias = key_name(i++), content = value(i);
        // Stored at time 1, so that even an expiry before now is accepted.
        ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
            node.request(alias, network::node_request_put{alias_bytes(alias), slice(content), r.expiry}, 1)));
        std::string read_back;
        EXPECT_EQ(read(node, alias, read_back, r.now), r.found);
        EXPECT_EQ(node.cache().statistics().entries, static_cast<std::uint32_t>(r.found ? 1 : 0));
        node.request(alias, network::node_request_remove{}, 0);
    }
}

TYPED_TEST(cache_test, the_byte_limit_evicts_on_every_run) {
    // The first eviction sees one resident entry (an attempt bound of 0); the
    // bound is computed again on the next run, which evicts the oldest.
    testing::kernel_harness<TypeParam> node({1000, 150, 0});
    const std::string big(200, 'x');  // above the limit, not above twice it
    for (int i = 0; i < 2; ++i) {
        const std::string alias = key_name(i);
        node.request(alias, network::node_request_put{alias_bytes(alias), slice(big), 0}, t0);
    }
    EXPECT_EQ(node.cache().resident_count(), 1u);
}

TYPED_TEST(cache_test, start_announces_the_limits) {
    testing::log_capture log;
    testing::kernel_harness<TypeParam> node({123, 1 << 20, 0});
    EXPECT_TRUE(log.contains(log::log_level::info, "will evict using fast monte carlo beyond " +
                                                       text::format_size(1 << 20, "B", 1024.0) + " bytes or 123 entries"));
    EXPECT_TRUE(log.contains(log::log_level::debug, "nothing to load from the persistence layer"));
    EXPECT_TRUE(log.contains(log::log_level::debug, "loaded 0 entries into the prefix tree"));
}

TYPED_TEST(cache_test, evicted_contents_reload_or_their_entries_go) {
    testing::kernel_harness<TypeParam> node({10, 1 << 20, 0});
    fill(node, 0, 11);
    std::string content;
    // The oldest two were evicted: a persistent node reads them back from the
    // store; a transient node has no copy, so the whole entry went, alias too.
    const bool found = read(node, key_name(0), content);
    EXPECT_EQ(found, TypeParam::persistent);
    if (found) {
        EXPECT_EQ(content, value(0));
    }
    const node_message prefix = node.request(key_name(0), network::node_request_prefix_get{slice("key1", 4)}, t0);
    EXPECT_TRUE(std::holds_alternative<network::node_reply_content>(prefix));
    EXPECT_EQ(node.cache().statistics().entries, TypeParam::persistent ? 11u : 9u);
    EXPECT_EQ(node.kernel().statistics().snapshot().overall.evictions, 2u);
}

TYPED_TEST(cache_test, gauges_match_the_resident_contents_after_random_statements) {
    testing::kernel_harness<TypeParam> node({40, 1 << 20, 0});
    std::mt19937 random(12345);
    const std::string contents[] = {"a", "bb", "cccc", "dddddddd"};
    for (int round = 0; round < 2000; ++round) {
        const std::string alias = key_name(random() % 60);
        const std::string& c = contents[random() % 4];
        switch (random() % 6) {
        case 0: node.request(alias, network::node_request_put{alias_bytes(alias), slice(c), 0}, t0); break;
        case 1: node.request(alias, network::node_request_update{alias_bytes(alias), slice(c), 0}, t0, random() % 2 ? 0x10 : 0); break;
        case 2: node.request(alias, network::node_request_get_update{slice(c), 0}, t0); break;
        case 3: node.request(alias, network::node_request_compare_and_swap{slice(c), slice(contents[random() % 4]), 0}, t0); break;
        case 4: node.request(alias, network::node_request_get_remove{}, t0); break;
        default: node.request(alias, network::node_request_get{}, t0); break;
        }
    }
    const resident_figures gauges = node.cache().resident();
    std::uint64_t count = 0, bytes = 0;
    node.cache().evict_all(count, bytes);
    EXPECT_EQ(gauges.count, count);
    EXPECT_EQ(gauges.size, bytes);
    EXPECT_EQ(node.cache().resident_count(), 0u);
}

TYPED_TEST(cache_test, one_concurrent_compare_and_swap_wins) {
    testing::kernel_harness<TypeParam> node;
    const std::string alias = "contended", start = "start";
    node.request(alias, network::node_request_put{alias_bytes(alias), slice(start), 0}, t0);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine = "thread " + std::to_string(t);
            std::string previous;
            node.request(alias, network::node_request_compare_and_swap{slice(mine), slice(start), 0}, t0, 0, &previous);
            if (previous == start) ++winners;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
}

TYPED_TEST(cache_test, readers_see_whole_contents_while_a_writer_evicts) {
    testing::kernel_harness<TypeParam> node({50, 1 << 20, 0});
    fill(node, 0, 40);
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; writing; i = (i + 1) % 40) {
                std::string content;
                // Transient entries may be evicted away; what is read must be whole.
                if (read(node, key_name(i), content) && content != value(i)) ++wrong;
            }
        });
    }
    fill(node, 40, 400);
    writing = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(node.cache().resident_count(), 50u);
}

// The outcome of a write that went on without its caller, or a time-out.
error_code wait_for(deferred_outcome& deferred) {
    auto stored = std::make_shared<std::promise<error_code>>();
    std::future<error_code> outcome = stored->get_future();
    deferred.on_set([stored](const error_code& e) { stored->set_value(e); });
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return make_error_code(boost::system::errc::timed_out);
    }
    return outcome.get();
}

// Runs a write as a session does: one that goes on in the store when
// `deferred` is answered once stored, with the store's error if it failed.
template <typename Harness>
node_message write(Harness& node, const std::string& alias, node_message request, bool deferred) {
    std::shared_ptr<deferred_outcome> store_write;
    node_message reply = node.request(alias, std::move(request), t0, 0, nullptr, deferred ? &store_write : nullptr);
    if (store_write) {
        if (const error_code error = wait_for(*store_write)) reply = network::node_reply_error{error};
    }
    return reply;
}

TEST(key_value_cache, a_refused_store_leaves_memory_unchanged) {
    for (const bool deferred : {false, true}) {
        // A depot limit of 64 bytes refuses the second, larger content.
        testing::kernel_harness<persistence::key_value> node({1000, 1 << 20, 64});
        const std::string alias = "limited", small = "small", big(200, 'x');
        ASSERT_TRUE(std::holds_alternative<network::node_reply_ok>(
            write(node, alias, network::node_request_put{alias_bytes(alias), slice(small), 0}, deferred)));
        const node_message refused =
            write(node, alias, network::node_request_update{alias_bytes(alias), slice(big), 0}, deferred);
        EXPECT_EQ(std::get<network::node_reply_error>(refused).error,
                  boost::system::errc::make_error_code(boost::system::errc::no_space_on_device));
        const node_message swap =
            node.request(alias, network::node_request_compare_and_swap{slice(big), slice(small), 0}, t0);
        EXPECT_TRUE(std::holds_alternative<network::node_reply_error>(swap));
        std::string content;
        ASSERT_TRUE(read(node, alias, content));
        EXPECT_EQ(content, small);
        EXPECT_EQ(node.cache().resident_size(), small.size());

        const std::string other = "other";
        EXPECT_TRUE(std::holds_alternative<network::node_reply_error>(
            write(node, other, network::node_request_put{alias_bytes(other), slice(big), 0}, deferred)));
        EXPECT_FALSE(read(node, other, content));
        EXPECT_EQ(node.cache().statistics().entries, 1u);
    }
}

// Writes that may go on without their callers, many at once on a few keys:
// each succeeds, and memory holds what the store holds, the last write of
// each key, as a restart shows.
TEST(key_value_cache, deferred_writes_of_one_key_reach_the_store_and_memory_in_one_order) {
    testing::kernel_harness<persistence::key_value> node;
    constexpr int threads = 8, writes = 300, keys = 4;
    std::vector<std::vector<std::shared_ptr<deferred_outcome>>> outcomes(threads);
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int w = 0; w < writes; ++w) {
                const std::string alias = key_name(w % keys), content = value(t * writes + w);
                std::shared_ptr<deferred_outcome> deferred;
                const node_message reply = node.request(
                    alias, network::node_request_update{alias_bytes(alias), slice(content), 0}, t0, 0, nullptr,
                    &deferred);
                if (!std::holds_alternative<network::node_reply_ok>(reply)) ++refused;
                if (deferred) outcomes[t].push_back(std::move(deferred));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    std::size_t deferred_count = 0;
    for (auto& thread_outcomes : outcomes) {
        for (auto& deferred : thread_outcomes) {
            ASSERT_FALSE(wait_for(*deferred));
            ++deferred_count;
        }
    }
    EXPECT_EQ(refused.load(), 0);
    // Writes that find the store writing for others go on without waiting.
    EXPECT_GT(deferred_count, 0u);

    std::vector<std::string> in_memory(keys);
    for (int k = 0; k < keys; ++k) ASSERT_TRUE(read(node, key_name(k), in_memory[k]));
    EXPECT_EQ(node.cache().resident_count(), std::uint64_t{keys});
    node.restart();
    for (int k = 0; k < keys; ++k) {
        std::string stored;
        ASSERT_TRUE(read(node, key_name(k), stored));
        EXPECT_EQ(stored, in_memory[k]) << key_name(k);
    }
}

// Writes that LevelDB fails once they are queued, a new entry and an update
// of a stored one: each put's outcome is the failure, and memory keeps what
// the store keeps.
TEST(key_value_cache, a_deferred_write_that_the_store_fails_is_reported_and_changes_nothing) {
    kel::testing::scoped_test_directory directory;
    config::configuration configuration;
    configuration.global.depot.root = directory.path() / "db";
    std::atomic<bool> failing{false};
    kel::testing::log_hook_env env([&failing] {
        return failing ? leveldb::Status::IOError("the disk went away") : leveldb::Status::OK();
    });
    persistence::key_value store(configuration.global.depot, &env);
    prefix_tree aliases;
    cache<persistence::key_value> entries(configuration, store, aliases);
    ASSERT_FALSE(entries.run());
    const auto kept = kel::testing::make_entry("kept", "old", 0, t0);
    ASSERT_FALSE(entries.put(kept.key, t0, kept.record, 0));

    failing = true;
    const auto added = kel::testing::make_entry("added", "new", 0, t0);
    const auto replacing = kel::testing::make_entry("kept", "new", 0, t0);
    for (const auto* write : {&added, &replacing}) {
        std::shared_ptr<deferred_outcome> deferred;
        error_code outcome = entries.put(write->key, t0, write->record, put_flags::update, &deferred);
        if (!outcome && deferred) outcome = wait_for(*deferred);
        EXPECT_TRUE(outcome) << kel::testing::text_of(write->record.metadata.alias);
    }
    failing = false;

    network::entry_record found;
    bool loaded = false;
    ASSERT_FALSE(entries.find(kept.key, t0, found, loaded));
    EXPECT_EQ(kel::testing::text_of(found.content), "old");
    EXPECT_EQ(entries.find(added.key, t0, found, loaded), make_error_code(kernel_error::not_found));
    EXPECT_EQ(entries.statistics().entries, 1u);
    EXPECT_EQ(entries.resident_size(), 3u);
}

TEST(key_value_cache, a_restart_keeps_entries_expiry_and_timestamps) {
    // Statement times in the future, so that the store's start-up scan (on
    // the real clock) leaves the expiring entry to the statements.
    constexpr std::uint64_t t0 = 4'000'000'000'000'000;
    testing::log_capture log;
    testing::kernel_harness<persistence::key_value> node;
    const std::string kept = "kept", expiring = "expiring", swapped = "swapped";
    node.request(kept, network::node_request_put{alias_bytes(kept), slice(kept), 0}, t0);
    node.request(expiring, network::node_request_put{alias_bytes(expiring), slice(expiring), 0}, t0);
    node.request(expiring, network::node_request_expires_at{t0 + 10}, t0 + 1);
    node.request(swapped, network::node_request_put{alias_bytes(swapped), slice(kept), 0}, t0);
    node.request(swapped, network::node_request_compare_and_swap{slice(swapped), slice(kept), 0}, t0 + 5);
    node.restart();

    EXPECT_TRUE(log.contains(log::log_level::info, "indexed 3/3 keys from the persistence layer"));
    EXPECT_TRUE(log.contains(log::log_level::debug, "loaded 3 entries into the prefix tree"));
    EXPECT_EQ(node.cache().resident_count(), 0u);
    std::string content;
    EXPECT_TRUE(read(node, kept, content, t0 + 20));
    EXPECT_EQ(content, kept);
    EXPECT_FALSE(read(node, expiring, content, t0 + 20));
    network::entry_metadata metadata;
    ASSERT_FALSE(node.cache().find_metadata(testing::id_of(swapped), t0 + 20, metadata));
    EXPECT_EQ(metadata.xmin.time, t0 + 5);
    EXPECT_EQ(metadata.size, swapped.size());
    const node_message prefix = node.request(kept, network::node_request_prefix_get{slice("kep", 3)}, t0);
    EXPECT_TRUE(std::holds_alternative<network::node_reply_content>(prefix));
}

TYPED_TEST(cache_test, find_next_and_previous_walk_the_key_order) {
    testing::kernel_harness<TypeParam> node;
    fill(node, 0, 4);
    ASSERT_TRUE(
        std::holds_alternative<network::node_reply_ok>(node.request(key_name(3), network::node_request_remove{}, t0)));
    std::vector<id> ids = {testing::id_of(key_name(0)), testing::id_of(key_name(1)), testing::id_of(key_name(2))};
    std::sort(ids.begin(), ids.end());
    network::entry_record entry;
    bool loaded = false;
    ASSERT_FALSE(node.cache().find_next(ids[0], t0, entry, loaded));
    EXPECT_EQ(id::from_bytes(entry.metadata.alias->data(), entry.metadata.alias->size()), ids[1]);
    ASSERT_FALSE(node.cache().find_previous(ids[1], t0, entry, loaded));
    EXPECT_EQ(id::from_bytes(entry.metadata.alias->data(), entry.metadata.alias->size()), ids[0]);
    EXPECT_EQ(node.cache().find_next(ids[2], t0, entry, loaded), make_error_code(persistence_error::not_found));
    EXPECT_EQ(node.cache().find_previous(ids[0], t0, entry, loaded), make_error_code(persistence_error::not_found));

    std::uint64_t count = 0, bytes = 0;
    node.cache().evict_all(count, bytes);
    EXPECT_EQ(node.cache().find_next(ids[0], t0, entry, loaded).failed(), !TypeParam::persistent);
}

}  // namespace
}  // namespace kel::kernel
