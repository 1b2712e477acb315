#include "config/configuration.hpp"

#include "core/sys/system_info.hpp"

#include <gtest/gtest.h>

namespace kel::config {
namespace {

namespace ip = boost::asio::ip;

TEST(Configuration, BuiltInDefaults) {
    const configuration c;
    EXPECT_FALSE(c.local.user.daemon);
    EXPECT_EQ(c.local.logger.log_level, log::log_level::info);
    EXPECT_EQ(c.local.logger.flush_interval, std::chrono::seconds(3));
    EXPECT_EQ(c.local.logger.dump_file, "kel_error_dump.txt");
    EXPECT_EQ(c.local.network.server_sessions, 100000u);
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

TEST(Configuration, SectionNamesAreTheBareTypeNames) {
    EXPECT_EQ(section_name<limiter>(), "limiter");
    EXPECT_EQ(section_name<local>(), "local");
    EXPECT_EQ(section_name<global>(), "global");
    EXPECT_EQ(section_name_of(typeid(configuration).name()), "configuration");
}

TEST(Configuration, CopiesOwnTheirLists) {
    configuration source;
    source.local.logger.log_files = {"a.log", "b.log"};
    source.local.chord.bootstrapping_peers.assign(3, ip::tcp::endpoint(ip::make_address("10.0.0.1"), 1));
    configuration copy = source;
    EXPECT_EQ(copy.local.logger.log_files, source.local.logger.log_files);
    copy.local.logger.log_files.clear();
    copy.local.chord.bootstrapping_peers.pop_back();
    EXPECT_EQ(source.local.logger.log_files.size(), 2u);
    EXPECT_EQ(source.local.chord.bootstrapping_peers.size(), 3u);
}

TEST(Configuration, RingCompatibilityComparesReplicationAndTransience) {
    configuration a;
    configuration b;
    b.local.network.listen_on.port(1);
    b.global.depot.root = "elsewhere";
    b.global.depot.sync = true;
    b.global.depot.max_bytes = 5;
    b.global.limiter.max_bytes = 7;
    EXPECT_TRUE(ring_compatible(a, b));
    a.global.depot.replication_factor = 2;
    b.global.depot.replication_factor = 3;
    EXPECT_FALSE(ring_compatible(a, b));
    b.global.depot.replication_factor = 2;
    b.global.depot.transient = true;
    EXPECT_FALSE(ring_compatible(a, b));
}

}  // namespace
}  // namespace kel::config
