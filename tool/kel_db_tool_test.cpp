// Runs kel_db_tool on stores written in the node's record layout and checks
// what it prints on each stream and how it ends.

#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "core/version.hpp"
#include "network/protocol/entry_layout.hpp"
#include "network/protocol/records.hpp"
#include "network/protocol/removal_record.hpp"

#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = boost::filesystem;
using kel::id;

// Generous enough for a sanitizer build on a loaded machine.
constexpr auto run_time_limit = std::chrono::seconds(60);

struct outcome {
    std::string out;  // standard output without the logger's lines
    std::string log;  // the logger's lines, messages only
    std::string err;
    int exit_code = -1;
};

// The logger's console lines ("HH:MM:SS.mmm", the thread, the level, the
// message) share standard output with the reports; they are told apart by
// their prefix.
void split_log_lines(const std::string& stdout_text, outcome& result) {
    static const std::regex log_line(R"(^\d\d:\d\d:\d\d\.\d\d\d .{21}(.*)$)");
    std::istringstream lines(stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, log_line)) {
            result.log += match[1].str() + "\n";
        } else {
            result.out += line + "\n";
        }
    }
    if (!stdout_text.empty() && stdout_text.back() != '\n' && !result.out.empty()) result.out.pop_back();
}

std::string banner() { return std::string("keldaran tool version 1.2.0 build ") + kel::build_identifier + "\n"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both records of an entry, as the node writes them.
struct entry {
    id key;
    std::string content;
    kel::network::entry_metadata metadata;
};

kel::network::entry_metadata metadata(std::uint64_t size, const std::string& alias, std::uint64_t expiry,
                                      kel::network::entry_stamp xmin, kel::network::entry_stamp xmax) {
    kel::network::entry_metadata result;
    result.size = size;
    if (!alias.empty()) {
        // The stored alias keeps its terminating zero.
        const auto* text = reinterpret_cast<const std::uint8_t*>(alias.c_str());
        boost::system::error_code ec;
        result.alias = kel::make_buffer(text, text + alias.size() + 1, ec);
    }
    result.expiry = expiry;
    result.xmin = xmin;
    result.xmax = xmax;
    return result;
}

std::string slice_text(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

class tool : public ::testing::Test {
protected:
    // Runs the tool in the test's directory within the time limit. Its
    // standard output is read back, unless it goes to `device`. With
    // `unprivileged`, a test run as root runs the tool as kel::testing's
    // unprivileged user, whom file permissions bind. The tool gets
    // `environment_` and runs under `wrapper_` when it names a program.
    outcome run(const std::vector<std::string>& args, const fs::path& device = {}, bool unprivileged = false) {
        std::vector<std::string> command = wrapper_;
        if (unprivileged && ::geteuid() == 0) {
            command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody),
                                           "--regid=" + std::to_string(nobody), "--clear-groups"});
        }
        command.push_back(KEL_DB_TOOL_PROGRAM);
        command.insert(command.end(), args.begin(), args.end());
        kel::testing::program_options options;
        options.arguments.assign(command.begin() + 1, command.end());
        options.working_directory = directory_.path().string();
        options.environment = environment_;
        options.standard_output_path = device.string();
        const auto ran = kel::testing::run_program(command.front(), options, run_time_limit);
        outcome result;
        if (ran.timed_out) {
            ADD_FAILURE() << "kel_db_tool did not end in time";
            return result;
        }
        result.exit_code = ran.exit_code;
        split_log_lines(ran.standard_output, result);
        result.err = ran.standard_error;
        return result;
    }

    fs::path path(const std::string& name) const { return directory_.path() / name; }

    // Every file under the directory `name`, with its content.
    std::map<std::string, std::string> files_of(const std::string& name) const {
        std::map<std::string, std::string> files;
        for (const auto& file : fs::recursive_directory_iterator(path(name))) {
            if (fs::is_regular_file(file.status())) {
                files[file.path().string()] = kel::testing::read_file(file.path());
            }
        }
        return files;
    }

    static constexpr uid_t nobody = kel::testing::unprivileged_id;

    std::unique_ptr<leveldb::DB> open_db(const std::string& name) {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* db = nullptr;
        const leveldb::Status status = leveldb::DB::Open(options, path(name).string(), &db);
        EXPECT_TRUE(status.ok()) << status.ToString();
        return std::unique_ptr<leveldb::DB>(db);
    }

    // Writes each entry's two records in one batch, then `extra` records as
    // they are, and moves everything into table files unless `in_log` keeps
    // them in the store's write-ahead log.
    void write_store(const std::string& name, const std::vector<entry>& entries,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}, bool in_log = false) {
        const std::unique_ptr<leveldb::DB> db = open_db(name);
        ASSERT_TRUE(db);
        for (const entry& e : entries) {
            kel::buffer<kel::scalable_allocator> encoded;
            ASSERT_FALSE(kel::serialization::marshal_entry_metadata(e.metadata, encoded));
            const auto content_key = kel::persistence::make_content_key(e.key);
            const auto metadata_key = kel::persistence::make_metadata_key(e.key);
            leveldb::WriteBatch batch;
            batch.Put(leveldb::Slice(reinterpret_cast<const char*>(content_key.data()), content_key.size()), e.content);
            batch.Put(leveldb::Slice(reinterpret_cast<const char*>(metadata_key.data()), metadata_key.size()),
                      leveldb::Slice(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
            ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
        }
        for (const auto& record : extra) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), record.first, record.second).ok());
        if (!in_log) db->CompactRange(nullptr, nullptr);
    }

    // `count` entries numbered from `first`, with contents of `size` bytes.
    static std::vector<entry> numbered_entries(std::uint64_t first, std::uint64_t count, std::size_t size = 40) {
        std::vector<entry> entries;
        for (std::uint64_t i = first; i < first + count; ++i) {
            std::string content = "content of entry " + std::to_string(i);
            content.resize(size, '.');
            entries.push_back({id{i, i * 7, 0, i + 1}, content, metadata(size, "e" + std::to_string(i), 0, {1, 0}, {0, 0})});
        }
        return entries;
    }

    // Three entries and a record with a key too short for an identifier:
    // contents of 5, 17 and 16 bytes; one metadata value cut inside a varint.
    void write_sample_store(const std::string& name) {
        std::string seventeen;
        for (char c = 0; c < 17; ++c) seventeen += c;
        const entry first{id{5, 0, 0, 0}, "hello", metadata(5, "a", 0, {300, 7}, {0, 0xffffffffu})};
        const entry second{id{0x10, 0, 0x1f, 0xab}, seventeen, metadata(17, "bb", 1234, {1, 0}, {0, 0})};
        write_store(name, {first, second}, {{"abc", "xyz"}});
        // Entry size 16, no alias, then the expiry's first byte only.
        const id third = id::from_bytes("a", 1);
        const auto content_key = kel::persistence::make_content_key(third);
        const auto metadata_key = kel::persistence::make_metadata_key(third);
        const std::unique_ptr<leveldb::DB> db = open_db(name);
        ASSERT_TRUE(db->Put({}, slice_text(content_key.data(), content_key.size()), "0123456789abcdef").ok());
        ASSERT_TRUE(db->Put({}, slice_text(metadata_key.data(), metadata_key.size()), "\x10\x01\xd2").ok());
        db->CompactRange(nullptr, nullptr);
    }

    kel::testing::scoped_test_directory directory_;
    // Variables set for the tool, and a program (with its arguments) that
    // runs it.
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<std::string> wrapper_;
};

// While it lives, every file this process and its children write is cut
// at `bytes` (a write past it fails as on a full disk, and raises no signal).
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    void (*previous_handler_)(int);
    rlimit previous_{};
};

TEST_F(tool, refuses_command_lines_that_select_no_single_operation) {
    fs::create_directories(path("db"));
    const std::string no_database = "Please specify the database on which to work with the --database option\n";
    const std::string not_one =
        "Please select one - and only one - operation amongst analyze, repair, backup and dump\n";
    const std::string same = "The backup directory must be different from the database directory.\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::string log;  // part of the logger's lines
    } cases[] = {
        {{}, no_database, "exception caught: invalid command line"},
        {{"-a"}, no_database, "exception caught: invalid command line"},
        {{"--database", "db"}, not_one, "exception caught: invalid command line"},
        {{"--database", "db", "-a", "-d"}, not_one, "exception caught: invalid command line"},
        {{"--database", "db", "-a", "-r", "-d"}, not_one, "exception caught: invalid command line"},
        {{"--database", "db", "-a", "-r", "-d", "-b", "copy"}, not_one, "exception caught: invalid command line"},
        {{"--database", "db", "-b", "db"}, same, "exception caught: invalid command line"},
        {{"--database", "db", "-b", "db/"}, same, "exception caught: invalid command line"},
        {{"--database", "db", "-b", "./db"}, same, "exception caught: invalid command line"},
        {{"--database", "db/", "-bdb/new/../."}, same, "exception caught: invalid command line"},
        {{"--database", "db", "-b", "db/sub"}, same, "exception caught: invalid command line"},
        {{"--database", "db", "--backup=db/sub/deeper"}, same, "exception caught: invalid command line"},
        {{"--database", "db", "-b", "link"}, same, "exception caught: invalid command line"},
        {{"--database", "db", "-a", "--frobnicate"}, "", "exception caught: unrecognised option '--frobnicate'"},
        {{"--database", "db", "-a", "extra"}, "", "exception caught: too many positional options"},
        {{"--database", "db", "--database", "db", "-a"}, "", "exception caught: option '--database' cannot be specified more than once"},
        {{"--database", "db", "-b"}, "", "exception caught: the required argument for option '--backup' is missing"},
        {{"--data", "missing", "--ana"}, "", "cannot open missing: "},
        // An empty path would name the working directory or the root.
        {{"--database", "", "-a"}, "The database directory must not be empty.\n", "exception caught: invalid command line"},
        {{"--database", "db", "-b", ""}, "The backup directory must not be empty.\n", "exception caught: invalid command line"},
    };
    fs::create_directory_symlink(path("db"), path("link"));
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& word : c.args) name += "[" + word + "]";
        const outcome result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_EQ(result.err, c.err) << name;
        EXPECT_TRUE(contains(result.log, c.log)) << name << ": " << result.log;
    }
    // Nothing was created inside the store by the refused backups.
    EXPECT_FALSE(fs::exists(path("db/sub")));
    EXPECT_FALSE(fs::exists(path("copy")));
}

TEST_F(tool, help_and_version_print_and_end_with_one) {
    const outcome help = run({"--database", "db", "-a", "-h"});
    EXPECT_EQ(help.exit_code, 1);
    EXPECT_EQ(help.out.substr(0, banner().size() + 1), banner() + "\n");
    EXPECT_TRUE(contains(help.out, "  --database arg"));
    EXPECT_TRUE(contains(help.out, "  -d [ --dump ]"));
    EXPECT_TRUE(contains(help.log, "will log to the console"));
    EXPECT_TRUE(contains(help.log, "exception caught: invalid command line"));
    EXPECT_FALSE(fs::exists(path("db")));

    const outcome version = run({"-v"});
    EXPECT_EQ(version.exit_code, 1);
    EXPECT_EQ(version.out, banner());

    // Without a database the options follow the banner, as for help.
    const outcome bare = run({});
    EXPECT_EQ(bare.out, help.out);
}

TEST_F(tool, analyze_reports_entries_and_sizes) {
    write_sample_store("db");
    const outcome result = run({"--database", "db", "--analyze"});
    EXPECT_EQ(result.exit_code, 0) << result.log;
    EXPECT_EQ(result.out, banner() +
                              "\n"
                              "3 entries for 134.0 B (alias size: 96.0 B, data size: 38.0 B, metadata size: 33.0 B)\n");
    EXPECT_EQ(result.err, "");

    write_store("empty", {});
    EXPECT_EQ(run({"--database", "empty", "-a"}).out,
              banner() + "\n0 entries for 0.0 B (alias size: 0.0 B, data size: 0.0 B, metadata size: 0.0 B)\n");

    // A report that cannot be written is a failure.
    EXPECT_EQ(run({"--database", "db", "-a"}, "/dev/full").exit_code, 1);
    EXPECT_EQ(run({"--database", "db", "-d"}, "/dev/full").exit_code, 1);
}

// A removed entry leaves a removal record (an empty content, xmax set), and
// so does an expired one and the removal of a key its node held nothing of
// (no alias): neither report counts them as entries. An entry marked as
// having replaced nothing (xmin aux bit 1) is an entry.
TEST_F(tool, removal_records_are_counted_apart_from_entries) {
    const entry live{id{5, 0, 0, 0}, "hello", metadata(5, "a", 0, {300, 0}, {0, 0})};
    const entry marked{id{7, 0, 0, 0}, "token", metadata(5, "c", 2000, {500, 2}, {0, 0})};
    const entry removed{id{6, 0, 0, 0}, "", metadata(0, "b", 900, {400, 0}, {400, 0})};
    const entry expired{id{8, 0, 0, 0}, "", kel::network::make_expiry_metadata(metadata(5, "d", 700, {600, 0}, {0, 0}), 90)};
    const entry removed_absent{id{9, 0, 0, 0}, "", metadata(0, "", 950, {800, 0}, {800, 0})};
    write_store("db", {live, marked, removed, expired, removed_absent});

    const outcome analyzed = run({"--database", "db", "-a"});
    EXPECT_EQ(analyzed.exit_code, 0) << analyzed.log;
    EXPECT_TRUE(contains(analyzed.out, "\n2 entries and 3 removal records for ")) << analyzed.out;

    const outcome dumped = run({"--database", "db", "-d"});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.log;
    EXPECT_TRUE(contains(dumped.out, "  - entries count: 2\n  - removal records: 3\n")) << dumped.out;
    EXPECT_TRUE(contains(dumped.out, "         -       alias: \n         -  entry size: 0\n")) << dumped.out;
    // The expired entry's record ranks right after the version (written at 600).
    EXPECT_TRUE(contains(dumped.out, "         -        xmin: 0/601\n         -        xmax: 0/601\n")) << dumped.out;
}

TEST_F(tool, dump_shows_every_record_and_a_summary) {
    write_sample_store("db");
    const outcome result = run({"--database", "db", "-d"});
    EXPECT_EQ(result.exit_code, 0) << result.log;
    EXPECT_EQ(result.err, "");
    const std::string eleven(11, ' ');
    const id third = id::from_bytes("a", 1);
    char third_header[80];
    std::snprintf(third_header, sizeof third_header, "%016llx-%llx-%llx-%llx",
                  static_cast<unsigned long long>(third.w3), static_cast<unsigned long long>(third.w2),
                  static_cast<unsigned long long>(third.w1), static_cast<unsigned long long>(third.w0));
    const std::string first_and_second =
        "  - entry 0000000000000000-0-0-5\n"
        "    raw data (5 bytes large): \n" +
        eleven + "68 65 6c 6c 6f \n"
        "\n"
        "  - metadata of 0000000000000000-0-0-5\n"
        "    metadata (15 bytes large). \n"
        "         -       alias: a\n"
        "         -  entry size: 5\n"
        "         - expiry time: 0\n"
        "         -        xmin: 7/300\n"
        "         -        xmax: -1/0\n"
        "\n"
        "  - entry 00000000000000ab-1f-0-10\n"
        "    raw data (17 bytes large): \n" +
        eleven + "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n" + eleven + "10 \n"
        "\n"
        "  - metadata of 00000000000000ab-1f-0-10\n"
        "    metadata (12 bytes large). \n"
        "         -       alias: bb\n"
        "         -  entry size: 17\n"
        "         - expiry time: 1234\n"
        "         -        xmin: 0/1\n"
        "         -        xmax: 0/0\n"
        "\n";
    const std::string short_key =
        "  - metadata of key 616263\n"
        "    metadata (3 bytes large). \n"
        "        *** error: unexpected end of input stream during unmarshaling\n"
        "\n";
    // An entry of exactly 16 bytes leaves an indented line open, closed by
    // the record's own end of line.
    const std::string third_records = "  - entry " + std::string(third_header) +
                                      "\n"
                                      "    raw data (16 bytes large): \n" +
                                      eleven + "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 \n" + eleven +
                                      "\n"
                                      "  - metadata of " +
                                      third_header +
                                      "\n"
                                      "    metadata (3 bytes large). \n"
                                      "        *** error: unexpected end of input stream during unmarshaling\n"
                                      "\n";
    // Records come in byte order of their keys; where the third identifier
    // falls depends on its first byte.
    const std::string records = third.w3 >> 56 < 0x61 ? first_and_second + third_records + short_key
                                                       : first_and_second + short_key + third_records;
    const std::string summary =
        "Summary:\n"
        "  - entries count: 3\n"
        "  -    total size: 236 bytes (236.0 B)\n"
        "  -  aliases size: 198 bytes (198.0 B)\n"
        "  -     data size: 38 bytes (38.0 B)\n"
        "  - metadata size: 33 bytes (33.0 B)\n"
        "\n";
    EXPECT_EQ(result.out, banner() + records + summary);
}

TEST_F(tool, dump_shows_large_sizes_in_binary_units) {
    const auto sized = [](std::uint64_t word, std::size_t size) {
        return entry{id{word, 0, 0, 0}, std::string(size, 'x'), metadata(size, "s", 0, {1, 0}, {0, 0})};
    };
    write_store("db", {sized(1, 0), sized(2, 1024), sized(3, 1025)});
    const outcome result = run({"--database", "db", "-d"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string eleven(11, ' ');
    // An empty content leaves one indented line, closed by the record's end of line.
    EXPECT_TRUE(contains(result.out, "  - entry 0000000000000000-0-0-1\n"
                                     "    raw data (0 bytes large): \n" +
                                         eleven + "\n  - metadata of 0000000000000000-0-0-1\n"));
    EXPECT_TRUE(contains(result.out, "    raw data (1024 bytes large): \n"));
    EXPECT_TRUE(contains(result.out, "    raw data (1025 bytes  - 1.001 KiB - large): \n"));
    EXPECT_TRUE(contains(result.out, "  -    total size: 2244 bytes (2.191 KiB)\n"));
}

TEST_F(tool, backup_copies_every_record_into_a_new_store) {
    write_sample_store("db");
    const outcome backup = run({"--database", "db", "-b", "copies/first"});
    EXPECT_EQ(backup.exit_code, 0) << backup.log;
    EXPECT_EQ(backup.out, banner());
    EXPECT_TRUE(contains(backup.log, "backing up db to copies/first\n"));
    EXPECT_TRUE(contains(backup.log, "creating directory copies/first\n"));
    EXPECT_TRUE(contains(backup.log, "backed up 7 entries\n"));

    const outcome original = run({"--database", "db", "-d"});
    const outcome copy = run({"--database", "copies/first", "-d"});
    EXPECT_EQ(copy.exit_code, 0);
    EXPECT_EQ(copy.out, original.out);

    // Into an existing store: records merge, the source's values win.
    write_store("merged", {}, {{"abc", "old"}, {"zzz", "kept"}});
    EXPECT_EQ(run({"--database", "db", "-b", "merged"}).exit_code, 0);
    const std::unique_ptr<leveldb::DB> merged = open_db("merged");
    std::string value;
    ASSERT_TRUE(merged->Get({}, "abc", &value).ok());
    EXPECT_EQ(value, "xyz");
    ASSERT_TRUE(merged->Get({}, "zzz", &value).ok());
    EXPECT_EQ(value, "kept");
}

TEST_F(tool, backup_refuses_unusable_destinations_and_sources) {
    write_sample_store("db");
    std::ofstream(path("file").string()) << "untouched";
    const outcome onto_file = run({"--database", "db", "-b", "file"});
    EXPECT_EQ(onto_file.exit_code, 1);
    EXPECT_TRUE(contains(onto_file.log, "file is not a directory and cannot be used as a backup destination\n"));
    EXPECT_EQ(kel::testing::read_file(path("file")), "untouched");

    fs::create_directories(path("nostore"));
    const outcome no_source = run({"--database", "nostore", "-b", "out"});
    EXPECT_EQ(no_source.exit_code, 1);
    EXPECT_TRUE(contains(no_source.log, "cannot open nostore: ")) << no_source.log;

    // A destination held open by another program.
    const std::unique_ptr<leveldb::DB> held = open_db("held");
    const outcome locked = run({"--database", "db", "-b", "held"});
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_TRUE(contains(locked.log, "cannot create held: ")) << locked.log;
    EXPECT_FALSE(fs::exists(path("held/BACKUP-UNFINISHED")));
}

// The store is read where it lies, so one that a node holds (and may be
// writing) is refused by its lock.
TEST_F(tool, reading_operations_refuse_a_store_held_open) {
    write_sample_store("db");
    const std::unique_ptr<leveldb::DB> held = open_db("db");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-a"}, {"-d"}, {"-b", "copy"}}) {
        std::vector<std::string> command = {"--database", "db"};
        command.insert(command.end(), args.begin(), args.end());
        const outcome refused = run(command);
        EXPECT_EQ(refused.exit_code, 1) << args[0];
        EXPECT_TRUE(contains(refused.log, "cannot open db: IO error: lock db/LOCK: ")) << refused.log;
    }
    EXPECT_FALSE(fs::exists(path("copy")));
}

// Cuts every table file of the store to half its length, or overwrites
// one byte of its first data block.
void damage_tables(const fs::path& store, bool truncate) {
    for (const auto& file : fs::directory_iterator(store)) {
        if (file.path().extension() != ".ldb") continue;
        if (truncate) {
            fs::resize_file(file.path(), fs::file_size(file.path()) / 2);
            continue;
        }
        std::fstream table(file.path().string(), std::ios::in | std::ios::out | std::ios::binary);
        table.seekp(10);
        table.put('\x5a');
    }
}

TEST_F(tool, damaged_table_file_fails_every_reading_operation) {
    write_sample_store("db");
    write_sample_store("flipped");
    damage_tables(path("db"), true);
    damage_tables(path("flipped"), false);
    const struct {
        std::vector<std::string> args;
        std::string log;
    } cases[] = {
        {{"--database", "db", "-a"}, "cannot read db: "},
        {{"--database", "db", "-d"}, "cannot read db: "},
        {{"--database", "db", "-b", "copy"}, "cannot read db: "},
        // Every block read is checked: a flipped byte is no silent copy.
        {{"--database", "flipped", "-a"}, "cannot read flipped: Corruption: block checksum mismatch"},
        {{"--database", "flipped", "-d"}, "cannot read flipped: Corruption: block checksum mismatch"},
        {{"--database", "flipped", "-b", "flipped_copy"}, "cannot read flipped: Corruption: block checksum mismatch"},
    };
    const auto damaged = files_of("db");
    const auto flipped = files_of("flipped");
    for (const auto& c : cases) {
        const std::string name = c.args[1] + " " + c.args[2];
        const outcome result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_TRUE(contains(result.log, c.log)) << name << ": " << result.log;
        EXPECT_FALSE(contains(result.out, "Summary:")) << name;
        EXPECT_FALSE(contains(result.out, " entries for ")) << name;
        EXPECT_FALSE(contains(result.out, "  - entry ")) << name;
    }
    // The damaged stores are left as they were.
    EXPECT_EQ(files_of("db"), damaged);
    EXPECT_EQ(files_of("flipped"), flipped);
}

// XORs 64 bytes in the middle of the store's write-ahead log.
void damage_log(const fs::path& store) {
    for (const auto& file : fs::directory_iterator(store)) {
        if (file.path().extension() != ".log" || fs::file_size(file.path()) < 256) continue;
        std::string bytes = kel::testing::read_file(file.path());
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
        std::ofstream(file.path().string(), std::ios::binary | std::ios::trunc) << bytes;
        return;
    }
    ADD_FAILURE() << "no write-ahead log with records in " << store;
}

TEST_F(tool, damaged_log_fails_reading_operations_and_changes_nothing) {
    write_store("db", numbered_entries(0, 100));
    // Several blocks of log: damage in the last one could pass for a write
    // cut short by a crash, which LevelDB drops without a word.
    write_store("db", numbered_entries(100, 1000), {}, true);
    damage_log(path("db"));
    const auto damaged = files_of("db");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--database", "db", "-a"},
                                                 {"--database", "db", "-d"},
                                                 {"--database", "db", "-b", "copy"}}) {
        const outcome result = run(args);
        EXPECT_EQ(result.exit_code, 1) << args[2];
        EXPECT_TRUE(contains(result.log, "cannot open db: Corruption: ")) << args[2] << ": " << result.log;
        EXPECT_EQ(result.out, banner()) << args[2];
        EXPECT_EQ(files_of("db"), damaged) << args[2];
    }
    EXPECT_FALSE(fs::exists(path("copy/CURRENT")));

    // Salvage is the repair's: what the log still holds is kept.
    const outcome repaired = run({"--database", "db", "-r"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out;
    EXPECT_TRUE(contains(repaired.out, "entries before repair: the store cannot be read\n")) << repaired.out;
    EXPECT_TRUE(std::regex_search(repaired.out, std::regex("moved to db/lost: [0-9]+\\.log\n"))) << repaired.out;
    EXPECT_TRUE(std::regex_search(repaired.out, std::regex("entries after repair: [0-9]+\n"))) << repaired.out;
    const outcome analyzed = run({"--database", "db", "-a"});
    EXPECT_EQ(analyzed.exit_code, 0) << analyzed.log;
}

TEST_F(tool, backup_stops_at_its_first_failed_write) {
    write_store("db", numbered_entries(0, 300, 1024));
    outcome result;
    {
        const file_size_limit limit(64 * 1024);
        result = run({"--database", "db", "-b", "copy"});
    }

    EXPECT_EQ(result.exit_code, 1);
    std::size_t failures = 0;
    for (std::size_t at = result.log.find("could not backup "); at != std::string::npos;
         at = result.log.find("could not backup ", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 1u) << result.log.substr(0, 2000);
}

TEST_F(tool, repair_runs_only_on_a_store_no_one_holds) {
    write_sample_store("db");
    const outcome repaired = run({"--database", "db", "-r"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out;
    ASSERT_EQ(repaired.out.substr(0, banner().size()), banner());
    EXPECT_TRUE(std::regex_match(repaired.out.substr(banner().size()),
                                 std::regex("\n"
                                                           "entries before repair: 3\n"
                                                           "(moved to db/lost: [0-9A-Z-]+(\\.log)?\n)*"
                                                           "entries after repair: 3\n"
                                                           "database db repaired\n")))
        << repaired.out;
    EXPECT_TRUE(contains(run({"--database", "db", "-a"}).out, "3 entries for 134.0 B"));

    const std::unique_ptr<leveldb::DB> held = open_db("db");
    const outcome refused = run({"--database", "db", "-r"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.out, "\ncannot repair database db: IO error: ")) << refused.out;

    const outcome missing = run({"--database", "missing", "-r"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.out, "\ncannot repair database missing: ")) << missing.out;
}

TEST_F(tool, repair_salvages_a_damaged_table_and_says_what_it_moved) {
    write_store("db", numbered_entries(0, 200));
    damage_tables(path("db"), false);
    const outcome repaired = run({"--database", "db", "-r"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out;
    EXPECT_TRUE(contains(repaired.out, "\nentries before repair: the store cannot be read\n")) << repaired.out;
    EXPECT_TRUE(std::regex_search(repaired.out, std::regex("moved to db/lost: [0-9]+\\.ldb\n"))) << repaired.out;
    EXPECT_TRUE(std::regex_search(repaired.out, std::regex("entries after repair: [0-9]+\ndatabase db repaired\n$")))
        << repaired.out;
    // What the repair kept can be read, checksums and all.
    const outcome analyzed = run({"--database", "db", "-a"});
    EXPECT_EQ(analyzed.exit_code, 0) << analyzed.log;
}

TEST_F(tool, repair_refuses_a_store_with_a_file_it_cannot_read) {
    write_store("db", numbered_entries(0, 50));
    fs::path table;
    for (const auto& file : fs::directory_iterator(path("db"))) {
        if (file.path().extension() == ".ldb") table = file.path();
    }
    ASSERT_FALSE(table.empty());
    // The tool runs as nobody when the test runs as root: the store is theirs,
    // all but the unreadable table.
    for (const auto& file : fs::recursive_directory_iterator(path("db"))) {
        ASSERT_EQ(::chown(file.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(path("db").c_str(), nobody, nobody), 0);
    fs::permissions(table, fs::no_perms);
    const auto before = files_of("db");

    const outcome refused = run({"--database", "db", "-r"}, {}, true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.out, "\ncannot repair database db: cannot read " + table.filename().string() +
                                          ": Permission denied\n"))
        << refused.out;
    EXPECT_FALSE(contains(refused.out, "repaired"));
    EXPECT_EQ(files_of("db"), before);
    EXPECT_FALSE(fs::exists(path("db/lost")));

    fs::permissions(table, fs::owner_read | fs::owner_write);
    EXPECT_TRUE(contains(run({"--database", "db", "-a"}).out, "\n50 entries for "));
}

TEST_F(tool, backup_writes_only_into_a_missing_or_empty_directory_or_a_store) {
    write_sample_store("db");
    fs::create_directories(path("empty"));
    EXPECT_EQ(run({"--database", "db", "-b", "empty"}).exit_code, 0);
    EXPECT_TRUE(contains(run({"--database", "empty", "-a"}).out, "3 entries for 134.0 B"));

    fs::create_directories(path("occupied/sub"));
    std::ofstream(path("occupied/keep").string()) << "kept";
    const auto occupied = files_of("occupied");
    const outcome refused = run({"--database", "db", "-b", "occupied"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.log, "occupied is neither empty nor a store and cannot be used as a backup destination\n"))
        << refused.log;
    EXPECT_EQ(files_of("occupied"), occupied);
    EXPECT_FALSE(fs::exists(path("occupied/CURRENT")));

    // The file system's root is refused before the source is looked at (a
    // missing source here, so that no store is ever written there).
    const outcome root = run({"--database", "missing", "-b", "/"});
    EXPECT_EQ(root.exit_code, 1);
    EXPECT_TRUE(contains(root.log, "/ is neither empty nor a store and cannot be used as a backup destination\n"))
        << root.log;
}

TEST_F(tool, dump_escapes_control_bytes_of_aliases) {
    write_store("db", {entry{id{1, 0, 0, 0}, "x", metadata(1, "a\x1b[2J\nb\\c", 0, {1, 0}, {0, 0})}});
    const outcome result = run({"--database", "db", "-d"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out, "         -       alias: a\\x1b[2J\\x0ab\\x5cc\n         -  entry size: 1\n"))
        << result.out;
    EXPECT_FALSE(contains(result.out, "\x1b"));
}

// Every entry under the directory `name`: files with their content,
// directories as "<directory>".
std::map<std::string, std::string> state_of(const fs::path& directory) {
    std::map<std::string, std::string> state;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        state[item.path().string()] =
            fs::is_directory(item.symlink_status()) ? "<directory>" : kel::testing::read_file(item.path());
    }
    return state;
}

// The names that are only in `before`, only in `after`, or differ between them.
std::string state_changes(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after) {
    std::string changes;
    for (const auto& item : before) {
        const auto now = after.find(item.first);
        if (now == after.end()) {
            changes += " removed " + item.first;
        } else if (now->second != item.second) {
            changes += " changed " + item.first;
        }
    }
    for (const auto& item : after) {
        if (before.count(item.first) == 0) changes += " added " + item.first;
    }
    return changes;
}

// Analyze, dump and the source of a backup only read: a store they refuse
// is left as it was, with no new log or table, and no MANIFEST or CURRENT
// rewritten; a missing store is not created.
TEST_F(tool, refused_reading_operations_leave_the_store_as_it_was) {
    write_store("log", numbered_entries(0, 100));
    write_store("log", numbered_entries(100, 1000), {}, true);
    damage_log(path("log"));
    write_store("truncated", numbered_entries(0, 200));
    damage_tables(path("truncated"), true);
    write_store("flipped", numbered_entries(0, 200));
    damage_tables(path("flipped"), false);
    write_store("unreadable", numbered_entries(0, 200));
    // The unreadable store and the backup destinations belong to the user
    // the tool runs as, who cannot read one table of it.
    fs::create_directories(path("out"));
    for (const fs::path& mine : {path("unreadable"), path("out")}) {
        ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
        for (const auto& file : fs::recursive_directory_iterator(mine)) {
            ASSERT_EQ(::chown(file.path().c_str(), nobody, nobody), 0);
        }
    }
    for (const auto& file : fs::directory_iterator(path("unreadable"))) {
        if (file.path().extension() == ".ldb") fs::permissions(file.path(), fs::no_perms);
    }

    const struct {
        std::string store;
        std::string log;
    } stores[] = {
        {"log", "cannot open log: Corruption: "},
        {"truncated", "cannot read truncated: "},
        {"flipped", "cannot read flipped: Corruption: block checksum mismatch"},
        {"unreadable", "cannot read unreadable: IO error: unreadable/"},
        {"missing", "cannot open missing: "},
    };
    for (const auto& s : stores) {
        for (const std::vector<std::string>& operation : {std::vector<std::string>{"-a"}, {"-d"}, {"-b", "out/copy"}}) {
            std::vector<std::string> args = {"--database", s.store};
            args.insert(args.end(), operation.begin(), operation.end());
            const std::string name = s.store + " " + operation[0];
            const bool missing = s.store == "missing";
            const auto before = missing ? std::map<std::string, std::string>{} : state_of(path(s.store));
            const outcome result = run(args, {}, s.store == "unreadable");
            EXPECT_EQ(result.exit_code, 1) << name;
            EXPECT_TRUE(contains(result.log, s.log)) << name << ": " << result.log;
            if (missing) {
                EXPECT_FALSE(fs::exists(path(s.store))) << name;
            } else {
                EXPECT_EQ(state_changes(before, state_of(path(s.store))), "") << name;
            }
            fs::remove_all(path("out/copy"));
            if (missing) fs::remove_all(path(s.store));
        }
    }
    // A store held open (by a node) is not read behind its back.
    const std::unique_ptr<leveldb::DB> held = open_db("log");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--database", "log", "-a"}, {"--database", "log", "-d"}, {"--database", "log", "-b", "out/copy"}}) {
        const outcome result = run(args);
        EXPECT_EQ(result.exit_code, 1) << args[2];
        EXPECT_TRUE(contains(result.log, "cannot open log: IO error: lock log/LOCK: ")) << args[2] << ": " << result.log;
    }
    // Nothing is left beside the stores either.
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(directory_.path())) names.insert(item.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"flipped", "log", "out", "truncated", "unreadable"}));
}

// A store that reads well is left as it was too, even with stray table
// files (say, the output of a compaction cut short) under the names LevelDB
// gives the tables it writes while it recovers the log.
TEST_F(tool, reading_operations_leave_even_stray_files_as_they_were) {
    write_store("db", numbered_entries(0, 100));
    write_store("db", numbered_entries(100, 100), {}, true);
    for (int number = 1; number <= 40; ++number) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.ldb", number);
        if (!fs::exists(path("db") / name)) std::ofstream((path("db") / name).string()) << "stray " << number;
    }
    const auto before = state_of(path("db"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--database", "db", "-a"},
                                                 {"--database", "db", "-d"},
                                                 {"--database", "db", "-b", "copy"}}) {
        const outcome result = run(args);
        EXPECT_EQ(result.exit_code, 0) << args[2] << ": " << result.log;
        EXPECT_EQ(state_changes(before, state_of(path("db"))), "") << args[2];
    }
    EXPECT_TRUE(contains(run({"--database", "copy", "-a"}).out, "\n200 entries for "));
}

// The names in `directory`.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(directory)) names.insert(item.path().filename().string());
    return names;
}

// Stores that the tool can neither link nor write beside: it reads them where
// they lie, copies none of their files and leaves nothing behind.
class tool_in_place : public tool {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to hand files to another user";
        // Contents that do not compress: the tables hold 300 KiB.
        std::vector<entry> entries = numbered_entries(0, 300, 1024);
        std::mt19937 random(54);
        for (entry& e : entries) {
            for (char& byte : e.content) byte = static_cast<char>(random());
        }
        write_store("source", entries);
        // The backups go where the tool, run as nobody, may write.
        fs::create_directories(path("out"));
        ASSERT_EQ(::chown(path("out").c_str(), nobody, nobody), 0);
    }

    // Analyze with every file written cut at 64 KiB, which a copy of the
    // store's 300 KiB of tables would pass; dump; backup; each leaves the
    // store, its parent and `temporary` as they were.
    void expect_read_in_place(const std::string& store, bool unprivileged, const fs::path& temporary) {
        fs::remove_all(path("out/copy"));
        const auto before = state_of(path(store));
        const std::set<std::string> beside = names_in(path(store).parent_path());
        const std::set<std::string> in_temporary = names_in(temporary);
        {
            const file_size_limit limit(64 * 1024);
            const outcome analyzed = run({"--database", store, "-a"}, {}, unprivileged);
            EXPECT_EQ(analyzed.exit_code, 0) << analyzed.log;
            EXPECT_TRUE(contains(analyzed.out, "\n300 entries for ")) << analyzed.out;
        }
        const outcome dumped = run({"--database", store, "-d"}, {}, unprivileged);
        EXPECT_EQ(dumped.exit_code, 0) << dumped.log;
        EXPECT_TRUE(contains(dumped.out, "  - entries count: 300\n")) << dumped.log;
        const outcome backup = run({"--database", store, "-b", "out/copy"}, {}, unprivileged);
        EXPECT_EQ(backup.exit_code, 0) << backup.log;
        EXPECT_TRUE(contains(run({"--database", "out/copy", "-a"}).out, "\n300 entries for "));

        EXPECT_EQ(state_changes(before, state_of(path(store))), "");
        EXPECT_EQ(names_in(path(store).parent_path()), beside);
        EXPECT_EQ(names_in(temporary), in_temporary);
    }
};

// A data volume mounted at the store's directory: no link leaves it.
TEST_F(tool_in_place, reads_a_store_whose_directory_is_a_mount_point) {
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "mounting needs unshare";
    fs::rename(path("source"), path("mounted"));
    // The tool runs in a mount namespace of its own, where the store's
    // directory is bound onto itself.
    wrapper_ = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$0\" \"$0\" && exec \"$@\"", path("mounted").string()};
    // unshare fails with the exit code of `-v`: only the banner tells that
    // the tool ran.
    const outcome probe = run({"-v"});
    if (probe.out != banner()) GTEST_SKIP() << "cannot bind a directory here: " << probe.err;
    fs::create_directories(path("tmp"));
    environment_ = {{"TMPDIR", path("tmp").string()}};
    expect_read_in_place("mounted", false, path("tmp"));
}

TEST_F(tool_in_place, reads_a_store_it_may_neither_link_nor_write_beside) {
    // The temporary directory on another file system than the store.
    std::string temporary = "/dev/shm/kel-tool-XXXXXX";
    if (::mkdtemp(temporary.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const std::unique_ptr<const char, void (*)(const char*)> remove_temporary(
        temporary.c_str(), [](const char* name) { fs::remove_all(name); });
    struct stat store_volume {};
    struct stat temporary_volume {};
    ASSERT_EQ(::stat(path("source").c_str(), &store_volume), 0);
    ASSERT_EQ(::stat(temporary.c_str(), &temporary_volume), 0);
    if (store_volume.st_dev == temporary_volume.st_dev) GTEST_SKIP() << "/dev/shm is on the store's file system";
    ASSERT_EQ(::chown(temporary.c_str(), nobody, nobody), 0);
    environment_ = {{"TMPDIR", temporary}};

    // The store's files are root's, which nobody may read but not link; its
    // parent is closed to nobody, then open.
    fs::create_directories(path("closed"));
    fs::rename(path("source"), path("closed/db"));
    fs::permissions(path("closed"), fs::perms(0555));
    expect_read_in_place("closed/db", true, temporary);

    fs::permissions(path("closed"), fs::perms(0755));
    fs::rename(path("closed"), path("open"));
    ASSERT_EQ(::chown(path("open").c_str(), nobody, nobody), 0);
    expect_read_in_place("open/db", true, temporary);
}

// The store's files as LevelDB reads them: a table reached through a
// symbolic link is the table.
TEST_F(tool, reads_a_table_through_a_symbolic_link) {
    write_store("db", numbered_entries(0, 50));
    fs::create_directories(path("elsewhere"));
    for (const auto& file : fs::directory_iterator(path("db"))) {
        if (file.path().extension() != ".ldb") continue;
        const fs::path moved = path("elsewhere") / file.path().filename();
        fs::rename(file.path(), moved);
        fs::create_symlink(moved, file.path());
    }
    for (const std::string operation : {"-a", "-d"}) {
        const outcome result = run({"--database", "db", operation});
        EXPECT_EQ(result.exit_code, 0) << operation << ": " << result.log;
    }
    EXPECT_TRUE(contains(run({"--database", "db", "-a"}).out, "\n50 entries for "));
}

// Ctrl+C in the middle of a dump, held up by a reader that stopped reading.
TEST_F(tool, an_interrupted_read_leaves_nothing_behind) {
    write_store("db", numbered_entries(0, 300, 1024));
    fs::create_directories(path("tmp"));
    const fs::path pipe = path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    kel::testing::program_options options;
    options.arguments = {"--database", "db", "-d"};
    options.working_directory = directory_.path().string();
    options.environment = {{"TMPDIR", path("tmp").string()}};
    options.standard_output_path = pipe.string();
    kel::testing::running_program dump(KEL_DB_TOOL_PROGRAM, options);
    // Stuck once the pipe is full.
    int pending = 0;
    const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
    while (::ioctl(reader, FIONREAD, &pending) == 0 && pending < 60 * 1024 &&
           std::chrono::steady_clock::now() < deadline && !dump.ended_within(std::chrono::milliseconds(10))) {
    }
    EXPECT_GE(pending, 60 * 1024);
    dump.send_signal(SIGINT);
    EXPECT_FALSE(dump.wait(run_time_limit).timed_out);
    ::close(reader);
    EXPECT_EQ(names_in(directory_.path()), (std::set<std::string>{"db", "pipe", "tmp"}));
    EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// Repair salvages stores; a directory that holds none is no store to
// repair, and the files of a store that are no data (LevelDB's diagnostics
// LOG and LOG.old, or files of the user's of the same names) are left alone.
TEST_F(tool, repair_changes_only_a_store_and_only_its_data) {
    fs::create_directories(path("empty"));
    fs::create_directories(path("papers"));
    std::ofstream(path("papers/LOG").string()) << "the user's log";
    std::ofstream(path("papers/LOG.old").string()) << "the user's older log";
    std::ofstream(path("papers/notes").string()) << "notes";
    // Files of other programs under names LevelDB also gives its own.
    fs::create_directories(path("logs"));
    std::ofstream(path("logs/2024.log").string()) << "2024-01-01 started\n2024-12-31 stopped\n";
    std::ofstream(path("logs/000007.ldb").string()) << std::string(100, 'x');
    std::ofstream(path("logs/CURRENT").string()) << "MANIFEST is a word\n";
    std::ofstream(path("logs/2025.log").string());
    for (const std::string directory : {"empty", "papers", "logs"}) {
        const auto before = state_of(path(directory));
        const outcome refused = run({"--database", directory, "-r"});
        EXPECT_EQ(refused.exit_code, 1) << directory;
        EXPECT_EQ(refused.out, banner() + "\ncannot repair database " + directory + ": it holds no store\n");
        EXPECT_EQ(state_changes(before, state_of(path(directory))), "") << directory;
    }

    write_store("db", numbered_entries(0, 20));
    std::ofstream(path("db/LOG.old").string()) << "older diagnostics";
    const std::string log = kel::testing::read_file(path("db/LOG"));
    const outcome repaired = run({"--database", "db", "-r"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out;
    EXPECT_EQ(kel::testing::read_file(path("db/LOG")), log);
    EXPECT_EQ(kel::testing::read_file(path("db/LOG.old")), "older diagnostics");
}

// A backup that did not reach its end leaves no store that could pass for
// a good copy: what it made is removed; a store it merged into stays, with
// a word that it holds part of the copy, and marked unfinished.
TEST_F(tool, a_failed_backup_removes_the_copy_it_made) {
    write_store("db", numbered_entries(0, 300, 1024));
    write_sample_store("flipped");
    damage_tables(path("flipped"), false);
    fs::create_directories(path("empty"));
    write_store("merged", {}, {{"abc", "old"}});
    const struct {
        std::string source;
        std::string destination;
        std::string log;
    } cases[] = {
        {"db", "copies/new", "could not backup "},
        {"db", "empty", "could not backup "},
        {"flipped", "copy", "cannot read flipped: Corruption: "},
        {"db", "merged", "merged holds only part of the copy"},
    };
    for (const auto& c : cases) {
        outcome result;
        {
            const file_size_limit limit(64 * 1024);
            result = run({"--database", c.source, "-b", c.destination});
        }
        EXPECT_EQ(result.exit_code, 1) << c.destination;
        EXPECT_TRUE(contains(result.log, c.log)) << c.destination << ": " << result.log;
    }
    EXPECT_FALSE(fs::exists(path("copies")));
    EXPECT_FALSE(fs::exists(path("copy")));
    EXPECT_TRUE(fs::is_empty(path("empty")));
    EXPECT_TRUE(fs::exists(path("merged/CURRENT")));
    const outcome merged = run({"--database", "merged", "-d"});
    EXPECT_EQ(merged.exit_code, 1) << merged.log;
    EXPECT_TRUE(contains(merged.log, "cannot open merged: it holds an unfinished backup")) << merged.log;
}

// A backup that fails before its copy begins has made nothing in its
// destination, so it removes nothing there: what another program put there
// meanwhile (another backup's copy, say) stays.
TEST_F(tool, a_backup_that_fails_to_begin_leaves_its_destination_to_others) {
    write_store("db", numbered_entries(0, 20));
    // The tool waits on the store's CURRENT until the test has filled the
    // destination, then reads a CURRENT that names no MANIFEST.
    const fs::path current = path("db/CURRENT");
    fs::remove(current);
    ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
    fs::create_directories(path("empty"));
    for (const std::string destination : {"empty", "copies/new"}) {
        kel::testing::program_options options;
        options.arguments = {"--database", "db", "-b", destination};
        options.working_directory = directory_.path().string();
        kel::testing::running_program backup(KEL_DB_TOOL_PROGRAM, options);
        int writer = -1;
        const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
        while ((writer = ::open(current.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline && !backup.ended_within(std::chrono::milliseconds(10))) {
        }
        ASSERT_GE(writer, 0) << destination << ": " << backup.standard_output();
        std::ofstream(path(destination + "/theirs").string()) << "their file";
        EXPECT_EQ(::write(writer, "MANIFEST-999999\n", 16), 16);
        ::close(writer);

        const kel::testing::program_result ended = backup.wait(run_time_limit);
        EXPECT_EQ(ended.exit_code, 1) << destination;
        EXPECT_EQ(kel::testing::read_file(path(destination + "/theirs")), "their file") << ended.standard_output;
    }
}

// Ctrl+C once a backup has begun to copy: the copy is left whole or not at
// all, never in part.
TEST_F(tool, an_interrupted_backup_leaves_a_whole_copy_or_none) {
    write_store("db", numbered_entries(0, 20000, 100));
    kel::testing::program_options options;
    options.arguments = {"--database", "db", "-b", "copy"};
    options.working_directory = directory_.path().string();
    kel::testing::running_program backup(KEL_DB_TOOL_PROGRAM, options);
    const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
    while (!fs::exists(path("copy/CURRENT")) && std::chrono::steady_clock::now() < deadline &&
           !backup.ended_within(std::chrono::milliseconds(1))) {
    }
    backup.send_signal(SIGINT);
    const kel::testing::program_result ended = backup.wait(run_time_limit);
    if (ended.exit_code == 0) {
        EXPECT_TRUE(contains(run({"--database", "copy", "-a"}).out, "\n20000 entries for "));
    } else {
        EXPECT_EQ(ended.exit_code, 1) << ended.signal;
        EXPECT_TRUE(contains(ended.standard_output, "backup interrupted")) << ended.standard_output;
        EXPECT_FALSE(fs::exists(path("copy")));
    }
}

// A backup killed outright, so that none of its own code runs: the copy
// it leaves is refused by the reading operations and by repair, and a
// backup into it that ends well makes it whole.
TEST_F(tool, a_killed_backup_leaves_a_copy_that_passes_for_no_store) {
    // Contents that do not compress: 10 MiB to copy.
    std::vector<entry> entries = numbered_entries(0, 5000, 2048);
    std::mt19937 random(65);
    for (entry& e : entries) {
        for (char& byte : e.content) byte = static_cast<char>(random());
    }
    write_store("db", entries);
    // Bytes in the copy's write-ahead logs: the copy is under way.
    const auto copied_bytes = [&](const fs::path& copy) {
        std::uintmax_t bytes = 0;
        boost::system::error_code ec;
        for (fs::directory_iterator file(copy, ec), end; !ec && file != end; file.increment(ec)) {
            if (file->path().extension() == ".log") bytes += fs::file_size(file->path(), ec);
        }
        return bytes;
    };
    for (const int signal : {SIGKILL, SIGQUIT}) {
        const std::string copy = "copy" + std::to_string(signal);
        kel::testing::program_options options;
        options.arguments = {"--database", "db", "-b", copy};
        options.working_directory = directory_.path().string();
        kel::testing::running_program backup(KEL_DB_TOOL_PROGRAM, options);
        const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
        while (copied_bytes(path(copy)) < 1024 * 1024 && std::chrono::steady_clock::now() < deadline &&
               !backup.ended_within(std::chrono::milliseconds(1))) {
        }
        backup.send_signal(signal);
        const kel::testing::program_result ended = backup.wait(run_time_limit);
        ASSERT_EQ(ended.signal, signal) << "the backup was not stopped mid-way: " << ended.standard_output;

        for (const std::string operation : {"-a", "-d"}) {
            const outcome refused = run({"--database", copy, operation});
            EXPECT_EQ(refused.exit_code, 1) << copy << " " << operation << ": " << refused.out.substr(0, 1000);
            EXPECT_TRUE(contains(refused.log, "cannot open " + copy + ": it holds an unfinished backup"))
                << copy << " " << operation << ": " << refused.log;
        }
        const auto before = state_of(path(copy));
        const outcome repair = run({"--database", copy, "-r"});
        EXPECT_EQ(repair.exit_code, 1) << copy << ": " << repair.out;
        EXPECT_TRUE(contains(repair.out, "\ncannot repair database " + copy + ": it holds an unfinished backup"))
            << copy << ": " << repair.out;
        EXPECT_EQ(state_changes(before, state_of(path(copy))), "") << copy;

        const outcome finished = run({"--database", "db", "-b", copy});
        EXPECT_EQ(finished.exit_code, 0) << copy << ": " << finished.log;
        EXPECT_TRUE(contains(run({"--database", copy, "-a"}).out, "\n5000 entries for ")) << copy;
    }
}

}  // namespace
