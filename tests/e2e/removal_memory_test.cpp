// Removals against a real keld: removal records never cost a live entry,
// their memory stays bounded however many removals come, and an update that
// creates an entry must bring the alias of its identifier. One node on
// loopback; every wait polls against a deadline.
//
// KEL_REMOVALS sets the removals of the memory scenario: 100,000 by
// default, which the sanitizers run in under a minute; the bound is the same
// for 1,000,000.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kel {
namespace {

using namespace testing;

constexpr int entry_limit = 1000;

// The sanitizers keep freed memory aside for a while: a small quarantine,
// so that what the node holds shows in its memory.
std::vector<std::pair<std::string, std::string>> small_quarantine() {
    const char* set = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(set != nullptr ? set : "") + ":quarantine_size_mb=1"}};
}

std::unique_ptr<keld_process> start_node(const fs::path& root, std::uint16_t port,
                                         const std::vector<std::string>& options) {
    auto node = std::make_unique<keld_process>(root, port, options, small_quarantine());
    EXPECT_TRUE(eventually(seconds(60), [&] { return ping(port).has_value(); })) << node->log();
    return node;
}

std::unique_ptr<keld_process> start_limited(const fs::path& root, std::uint16_t port,
                                            std::vector<std::string> options) {
    options.push_back("--limiter-max-entries-count");
    options.push_back(std::to_string(entry_limit));
    return start_node(root, port, options);
}

// Anonymous resident memory of a process, in bytes; 0 when unreadable.
std::uint64_t anonymous_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
    }
    return 0;
}

TEST(keld_removals, a_transient_node_keeps_its_live_entries_through_ten_times_its_limit_of_removals) {
    scoped_test_directory directory;
    const std::uint16_t port = free_port();
    const auto node = start_limited(directory.path(), port, {"--transient"});
    client_handle client(port);
    ASSERT_TRUE(client.connected());
    constexpr int live = 600;
    for (int i = 0; i < live; ++i) ASSERT_EQ(client.put("live " + std::to_string(i), "live"), 0);
    ASSERT_EQ(put_and_remove(port, "cycled", 0, 10 * entry_limit, 1), 0);
    int readable = 0;
    for (int i = 0; i < live; ++i) readable += client.get("live " + std::to_string(i)) == "live" ? 1 : 0;
    EXPECT_EQ(readable, live);
}

// The bound: once the records are at their limit (1,000 here, about 300
// bytes each), more removals add nothing. Past the first 20,000 removals,
// the node's anonymous memory grows by at most 16 MiB, where each removal
// used to hold about 430 bytes (34 MB for the next 80,000).
TEST(keld_removals, a_persistent_node_memory_stays_bounded_however_many_removals) {
    const char* set = std::getenv("KEL_REMOVALS");
    const int removals = set != nullptr ? std::atoi(set) : 100'000;
    constexpr int warm_up = 20'000;
    ASSERT_GT(removals, warm_up);
    scoped_test_directory directory;
    const std::uint16_t port = free_port();
    const auto node = start_limited(directory.path(), port, {"-r", "db"});
    ASSERT_EQ(put_and_remove(port, "removed", 0, warm_up, 4), 0);
    const std::uint64_t before = anonymous_memory(node->pid());
    ASSERT_NE(before, 0u);
    ASSERT_EQ(put_and_remove(port, "removed", warm_up, removals, 4), 0);
    const std::uint64_t after = anonymous_memory(node->pid());
    std::printf("anonymous memory after %d removals: %.1f MiB, after %d: %.1f MiB\n", warm_up, before / 1048576.0,
                removals, after / 1048576.0);
    EXPECT_LE(after, before + (16u << 20));
}

// Two persistent nodes with a replication factor of 2 and room for 1,000
// removal records in memory: 200 entries are removed while one node is
// stopped, then 3,000 removals of other keys push those records out of
// memory. The node comes back on its old store: from the moment it answers,
// no removed entry may read back through either node, over 40 seconds in
// which it pulls its range again.
TEST(keld_removals, a_removal_outlasts_thousands_of_later_removals_on_a_persistent_ring) {
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(2);
    const auto start = [&](std::size_t i) {
        const std::optional<std::uint16_t> peer = i == 0 ? std::nullopt : std::optional<std::uint16_t>(ports[0]);
        return start_limited(directory.path() / ("node" + std::to_string(i)), ports[i],
                             ring_options(peer, {"--replication", "2", "-r", "db"}));
    };
    auto first = start(0);
    auto second = start(1);
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); })) << "no ring of two";
    const std::vector<written_entry> entries = make_entries("removed early", 200);
    ASSERT_EQ(apply_to_each(entries, {ports[0]}, put_entry).size(), entries.size());
    direct_reader copies;
    ASSERT_TRUE(eventually(seconds(60), [&] {
        return std::all_of(entries.begin(), entries.end(),
                           [&](const written_entry& e) { return copies.holds(ports[1], e.alias); });
    })) << "the second node holds no copy of every entry";

    second->kill_now();
    ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring({ports[0]}); })) << "the first node is not alone";
    ASSERT_EQ(apply_to_each(entries, {ports[0]}, remove_entry).size(), entries.size());
    ASSERT_EQ(put_and_remove(ports[0], "later", 0, 3000, 8), 0);

    second = start(1);
    std::size_t most = 0;
    const auto end = steady_clock::now() + seconds(40);
    while (steady_clock::now() < end) most = std::max(most, readable_anywhere(entries, ports).size());
    EXPECT_TRUE(one_ring(ports));
    std::printf("removed %zu, back at most %zu\n", entries.size(), most);
    EXPECT_EQ(most, 0u);
}

// A transient node whose byte limit is 16 MiB: 60,000 removals of entries
// with 1,000-character aliases. Their records stay within the byte limit:
// the node's anonymous memory grows by the limit and the allocators' (and
// sanitizers') overhead, at most 40 MiB, where records counted below their
// cost (about 1,340 bytes each) took some 80 MB.
TEST(keld_removals, a_transient_node_keeps_its_records_within_its_byte_limit) {
    scoped_test_directory directory;
    const std::uint16_t port = free_port();
    const auto node = start_node(directory.path(), port, {"--transient", "--limiter-max-bytes", "16777216"});
    const std::uint64_t before = anonymous_memory(node->pid());
    ASSERT_NE(before, 0u);
    ASSERT_EQ(put_and_remove(port, std::string(1000, 'a'), 0, 60'000, 4), 0);
    const std::uint64_t after = anonymous_memory(node->pid());
    std::printf("anonymous memory %.1f MiB before the removals, %.1f MiB after\n", before / 1048576.0,
                after / 1048576.0);
    EXPECT_LE(after, before + (40u << 20));
}

// A client speaking the wire protocol asks to create "victim" under the
// alias "shared": refused, and nothing is stored; under its own alias the
// same request is served.
TEST(keld_removals, an_update_that_creates_an_entry_under_another_alias_is_refused) {
    scoped_test_directory directory;
    const std::uint16_t port = free_port();
    const auto node = start_limited(directory.path(), port, {"--transient"});
    boost::asio::io_context loop;
    network::client wire(loop, loopback(port), std::chrono::seconds(5));
    const auto update = [&](const std::string& alias) {
        const std::string content = "content";
        chord::chord_carrier_request carrier(
            node_info{}, id_of("victim"), 0,
            network::node_request_update{slice(alias.c_str(), alias.size() + 1), slice(content), 0}, 1, 0, 0);
        bool sent = false;
        const network::reply_result result = wire.exchange(carrier, sent);
        EXPECT_FALSE(result.error) << result.error.message();
        const auto* carried = std::get_if<chord::chord_carrier_reply>(&result.reply);
        return carried != nullptr && std::holds_alternative<network::node_reply_ok>(carried->reply);
    };
    EXPECT_FALSE(update("shared"));
    client_handle client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_NE(client.get("shared"), "content");
    EXPECT_NE(client.get("victim"), "content");
    EXPECT_TRUE(update("victim"));
    EXPECT_EQ(client.get("victim"), "content");
}

}  // namespace
}  // namespace kel
