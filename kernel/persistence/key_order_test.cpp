#include "kernel/persistence/key_order.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kel::persistence {
namespace {

// Keys drawn from a narrow range collide and share runs; wide ones spread.
// Never the zero identifier, so that a walk can start below every key.
id random_key(std::mt19937_64& random, std::uint64_t spread) {
    id key;
    key.w3 = random() % spread;
    key.w1 = 1;
    key.w0 = random() % spread;
    return key;
}

// Every key, ascending, by next() from below them all.
std::vector<id> walk(const key_order& order) {
    std::vector<id> walked;
    id at;
    for (bool more = order.next(id{}, at); more; more = order.next(at, at)) walked.push_back(at);
    return walked;
}

// next and previous of `key` agree with an ordered set.
void expect_neighbours(const key_order& order, const std::set<id>& model, const id& key, const std::string& step) {
    id out;
    const auto above = model.upper_bound(key);
    ASSERT_EQ(order.next(key, out), above != model.end()) << step;
    if (above != model.end()) {
        EXPECT_EQ(out, *above) << step;
    }
    const auto at_or_above = model.lower_bound(key);
    ASSERT_EQ(order.previous(key, out), at_or_above != model.begin()) << step;
    if (at_or_above != model.begin()) {
        EXPECT_EQ(out, *std::prev(at_or_above)) << step;
    }
}

TEST(key_order, follows_an_ordered_set_through_inserts_and_removals_that_split_and_drop_runs) {
    struct case_ {
        const char* name;
        std::uint64_t spread;
        int steps;
    };
    const case_ cases[] = {{"narrow: duplicates and removals of present keys", 300, 3000},
                           {"wide: thousands of keys, many runs", ~0ull, 20000}};
    for (const case_& c : cases) {
        std::mt19937_64 random(42);
        key_order order;
        std::set<id> model;
        for (int step = 0; step < c.steps; ++step) {
            const id key = random_key(random, c.spread);
            // Mostly inserts first, then mostly removals, so runs fill, split and empty.
            const bool insert = (random() % 10) < (step < c.steps / 2 ? 8u : 2u);
            if (insert) {
                order.insert(key);
                model.insert(key);
            } else {
                // Usually a key that is there: the next one at or above.
                const auto present = model.lower_bound(key);
                const id victim = present == model.end() ? key : *present;
                order.erase(victim);
                model.erase(victim);
            }
            if (step % 97 == 0) {
                expect_neighbours(order, model, random_key(random, c.spread), std::string(c.name) + " step " + std::to_string(step));
                if (!model.empty()) {
                    expect_neighbours(order, model, *model.begin(), std::string(c.name) + " first");
                    expect_neighbours(order, model, *model.rbegin(), std::string(c.name) + " last");
                }
            }
        }
        EXPECT_EQ(walk(order), std::vector<id>(model.begin(), model.end())) << c.name;
        order.clear();
        id at;
        EXPECT_FALSE(order.next(id{}, at)) << c.name;
    }
}

TEST(key_order, keeps_every_key_inserted_and_erased_from_many_threads) {
    constexpr int threads = 8;
    constexpr int per_thread = 5000;
    key_order order;
    std::vector<std::vector<id>> keys(threads);
    for (int t = 0; t < threads; ++t) {
        std::mt19937_64 random(t);
        for (int i = 0; i < per_thread; ++i) keys[t].push_back(random_key(random, ~0ull));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (const id& key : keys[t]) order.insert(key);
            // Every other key goes again, while the other threads still insert.
            for (std::size_t i = 0; i < keys[t].size(); i += 2) order.erase(keys[t][i]);
        });
    }
    for (auto& w : workers) w.join();
    std::set<id> model;
    for (const auto& row : keys) {
        for (std::size_t i = 1; i < row.size(); i += 2) model.insert(row[i]);
    }
    EXPECT_EQ(walk(order), std::vector<id>(model.begin(), model.end()));
}

}  // namespace
}  // namespace kel::persistence
