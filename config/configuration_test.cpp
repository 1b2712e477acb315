/*
 * Pins the built-in defaults, the section names of the JSON form, the independence of copies, and
 * the rule for two nodes sharing a ring. The tests work on configurations in memory and touch no
 * file.
 */
#include "config/configuration.hpp"

#include "config/document.hpp"
#include "core/sys/system_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace kel::config {
namespace {

namespace ip = boost::asio::ip;

TEST(configuration, built_in_defaults) {
    const configuration c;
    EXPECT_FALSE(c.local.user.daemon);
    EXPECT_EQ(c.local.logger.log_level, log::log_level::info);
    EXPECT_EQ(c.local.logger.flush_interval, std::chrono::seconds(3));
    EXPECT_EQ(c.local.logger.dump_file, "kel_error_dump.txt");
    EXPECT_EQ(c.local.network.server_sessions, 100000u);
    // This default depends on the machine, so it is compared with the same call instead of a fixed
    // number.
    EXPECT_EQ(c.local.network.partitions_count, sys::recommended_thread_count());
    EXPECT_EQ(c.local.network.idle_timeout, std::chrono::seconds(600));
    EXPECT_EQ(c.local.network.client_timeout, std::chrono::seconds(60));
    EXPECT_EQ(c.local.network.listen_on, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 2836));
    EXPECT_EQ(c.local.chord.node_id, kel::id());
    EXPECT_EQ(c.global.depot.root, "db");
    EXPECT_EQ(c.global.depot.replication_factor, 1u);
    EXPECT_EQ(c.global.depot.max_bytes, 0u);
    EXPECT_EQ(c.global.limiter.max_in_entries_count, 100000u);
    EXPECT_EQ(c.global.limiter.max_bytes, 0u);
}

// Section names are part of the file format, so a renamed key would make existing files lose their
// settings silently: unknown keys are ignored on reading.
TEST(configuration, section_keys_of_the_document) {
    const auto document = to_json(configuration());
    const auto& root = document.get<www::json::structure>();
    const struct {
        const char* section;
        std::vector<const char*> keys;
    } cases[] = {
        {"local", {"user", "logger", "network", "chord"}},
        {"global", {"depot", "limiter"}},
    };
    for (const auto& c : cases) {
        const auto* section = www::json::find_member(root, c.section);
        // The assertion ends the test before the loop below would dereference a null section.
        ASSERT_NE(section, nullptr) << c.section;
        for (const char* key : c.keys) {
            EXPECT_NE(www::json::find_member(section->get<www::json::structure>(), key), nullptr) << key;
        }
    }
}

TEST(configuration, copies_own_their_lists) {
    configuration source;
    source.local.logger.log_files = {"a.log", "b.log"};
    source.local.chord.bootstrapping_peers.assign(3, ip::tcp::endpoint(ip::make_address("10.0.0.1"), 1));
    configuration copy = source;
    EXPECT_EQ(copy.local.logger.log_files, source.local.logger.log_files);
    // Both lists are changed in the copy only; the source must still hold two files and three
    // peers.
    copy.local.logger.log_files.clear();
    copy.local.chord.bootstrapping_peers.pop_back();
    EXPECT_EQ(source.local.logger.log_files.size(), 2u);
    EXPECT_EQ(source.local.chord.bootstrapping_peers.size(), 3u);
}

TEST(configuration, ring_compatibility_compares_replication_and_transience) {
    configuration a;
    configuration b;
    // These members differ on purpose and must not affect the result, since they concern one node
    // alone.
    b.local.network.listen_on.port(1);
    b.global.depot.root = "elsewhere";
    b.global.depot.sync = true;
    b.global.depot.max_bytes = 5;
    b.global.limiter.max_bytes = 7;
    EXPECT_TRUE(ring_compatible(a, b));
    a.global.depot.replication_factor = 2;
    b.global.depot.replication_factor = 3;
    EXPECT_FALSE(ring_compatible(a, b));
    // Making the factors equal again leaves the transient flag as the only reason for the refusal
    // below.
    b.global.depot.replication_factor = 2;
    b.global.depot.transient = true;
    EXPECT_FALSE(ring_compatible(a, b));
}

}  // namespace
}  // namespace kel::config
