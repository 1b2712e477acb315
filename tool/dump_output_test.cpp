// The dump shares standard output with the logger's console lines: while the
// logger writes as fast as it can, every dump record still comes out whole,
// with log lines only between records.

#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "network/protocol/entry_layout.hpp"
#include "tool/operations.hpp"

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the dump of `database` with standard output sent to `file`.
int dump_into(const std::string& database, const std::string& file) {
    kel::tool::configuration config;
    config.operation = kel::tool::operation::dump;
    config.database = database;
    std::cout.flush();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
    const int result = kel::tool::dump(config);
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(dump_output, log_lines_fall_only_between_whole_records) {
    kel::testing::scoped_test_directory directory;
    const std::string database = (directory.path() / "db").string();
    {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* opened = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(options, database, &opened).ok());
        const std::unique_ptr<leveldb::DB> db(opened);
        for (std::uint64_t i = 0; i < 5000; ++i) {
            const auto key = kel::persistence::make_content_key(kel::id{i, 0, 0, 1});
            ASSERT_TRUE(db->Put({}, leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                                std::string(40, static_cast<char>(i)))
                            .ok());
        }
    }
    const std::string quiet = (directory.path() / "quiet.txt").string();
    ASSERT_EQ(dump_into(database, quiet), 0);

    kel::log::create_logger(kel::log::log_level::info, std::chrono::seconds(1));
    kel::log::open_console_output();
    std::atomic<bool> dumping{true};
    std::thread chatter([&] {
        for (unsigned line = 0; dumping; ++line) {
            kel::log::log(kel::log::log_level::info, boost::format("chatter %u") % line);
            kel::log::flush();
        }
    });
    const std::string noisy = (directory.path() / "noisy.txt").string();
    const int result = dump_into(database, noisy);
    dumping = false;
    chatter.join();
    kel::log::shutdown();
    ASSERT_EQ(result, 0);

    // The logger's own lines come too; no dump line starts with a time.
    static const std::regex log_line(R"(^\d\d:\d\d:\d\d\.\d\d\d .{21}.*$)");
    std::string records;
    std::size_t between_records = 0;
    bool at_record_boundary = true;
    std::size_t torn = 0;
    for (const std::string& line : lines_of(kel::testing::read_file(noisy))) {
        if (std::regex_match(line, log_line)) {
            if (!at_record_boundary) ++torn;
            if (at_record_boundary && !records.empty()) ++between_records;
            continue;
        }
        records += line + "\n";
        // Each record, and the summary, ends with an empty line.
        at_record_boundary = line.empty();
    }
    EXPECT_EQ(torn, 0u);
    // Compared whole: a diff of two texts this long would take the test's time.
    EXPECT_TRUE(records == kel::testing::read_file(quiet)) << "the records differ from those of a quiet dump";
    // The logger did write while the records were written.
    EXPECT_GT(between_records, 0u);
}

}  // namespace
