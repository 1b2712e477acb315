#include "core/log/config.hpp"

#include <gtest/gtest.h>

namespace kel::config {
namespace {

// The record lists its members in the order that the configuration file and
// the wire use: a member moved in the record no longer compiles here.
TEST(logger_configuration, members_follow_the_order_of_the_file_and_the_wire) {
    const logger record{log::log_level::debug, std::chrono::seconds(5), {"a.log"}, "dump.txt", true, false};
    EXPECT_EQ(record.log_level, log::log_level::debug);
    EXPECT_EQ(record.flush_interval, std::chrono::microseconds(5000000));
    EXPECT_EQ(record.log_files, std::vector<boost::filesystem::path>{"a.log"});
    EXPECT_EQ(record.dump_file, "dump.txt");
    EXPECT_TRUE(record.log_to_console);
    EXPECT_FALSE(record.log_to_syslog);
}

}  // namespace
}  // namespace kel::config
