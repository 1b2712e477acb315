// How keld's start ends, seen from the command that started it: a daemon's
// parent waits for the node and exits with its start result, and a stop
// signal during the start ends the start soon, even while a peer keeps it
// waiting. Every wait is bounded.

#include "config/file.hpp"
#include "core/testing/program_runner.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "daemon/testing/keld_process.hpp"
#include "kernel/testing/entries.hpp"
#include "network/client/testing/scripted_peer.hpp"
#include "network/client/testing/unanswered_peer.hpp"
#include "network/protocol/backup_mark.hpp"
#include "network/protocol/entry_layout.hpp"
#include "network/protocol/records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kel {
namespace {

namespace fs = boost::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using testing::keld_process;

// Within this a stopped start has ended; without the stop it waits for the
// peer's request time-out, set far beyond it.
constexpr auto stop_limit = 5s;
constexpr auto patient_timeout = std::chrono::minutes(10);
// Enough entries that loading them takes well beyond stop_limit.
constexpr std::uint64_t store_load_entries = 800000;

bool answers_a_connection(std::uint16_t port) {
    boost::asio::io_context loop;
    tcp::socket socket(loop);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(make_address("127.0.0.1"), port), error);
    return !error;
}

// Whether `text` appears in the log file `log` within a minute.
bool logged_within(const fs::path& log, const std::string& text) {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        std::ifstream in(log.string());
        const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (logged.find(text) != std::string::npos) return true;
    }
    return false;
}

// The process id on the first line of the log file `log` that holds
// `text` (the field after the time stamp); 0 when there is none.
pid_t logging_process(const fs::path& log, const std::string& text) {
    std::ifstream in(log.string());
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos || line.size() <= 24) continue;
        return static_cast<pid_t>(std::atol(line.c_str() + 24));
    }
    return 0;
}

// Whether `keld`, sent a stop signal, ended within stop_limit.
::testing::AssertionResult ended_within_stop_limit(const keld_process& keld) {
    if (keld.ended_within(stop_limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "keld did not exit within " << stop_limit.count()
                                         << " s of the stop signal: " << keld.log();
}

// A store of `count` entries, written as a node writes them, in
// `directory`; each content is padded to at least `content_size` bytes.
void write_store(const fs::path& directory, std::uint64_t count, std::size_t content_size = 0) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* opened = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, directory.string(), &opened).ok());
    const std::unique_ptr<leveldb::DB> db(opened);
    constexpr std::uint64_t per_batch = 10000;
    for (std::uint64_t first = 0; first < count; first += per_batch) {
        leveldb::WriteBatch batch;
        for (std::uint64_t n = first; n < std::min(count, first + per_batch); ++n) {
            std::string content = "content " + std::to_string(n);
            content.resize(std::max(content.size(), content_size), '.');
            const auto entry = testing::make_entry("entry " + std::to_string(n), content);
            buffer<scalable_allocator> metadata;
            ASSERT_FALSE(serialization::marshal_entry_metadata(entry.record.metadata, metadata));
            const auto content_key = persistence::make_content_key(entry.key);
            const auto metadata_key = persistence::make_metadata_key(entry.key);
            batch.Put(leveldb::Slice(reinterpret_cast<const char*>(content_key.data()), content_key.size()),
                      leveldb::Slice(reinterpret_cast<const char*>(entry.record.content->data()),
                                     entry.record.content->size()));
            batch.Put(leveldb::Slice(reinterpret_cast<const char*>(metadata_key.data()), metadata_key.size()),
                      leveldb::Slice(reinterpret_cast<const char*>(metadata.data()), metadata.size()));
        }
        ASSERT_TRUE(db->Write(leveldb::WriteOptions(), &batch).ok());
    }
}

// Whether `keld` logged its start within a minute; false once it ended
// without.
bool started(const keld_process& keld) {
    const std::string line = "successfully started keldaran daemon";
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         keld.running() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        if (keld.log().find(line) != std::string::npos) return true;
    }
    return keld.log().find(line) != std::string::npos;
}

// The names and sizes of the files in `directory`.
std::map<std::string, std::uintmax_t> files_of(const fs::path& directory) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& file : fs::directory_iterator(directory)) {
        files[file.path().filename().string()] = fs::file_size(file);
    }
    return files;
}

class keld_start : public ::testing::Test {
protected:
    ~keld_start() override {
        // A daemon this test started and did not see end, found by the
        // configuration file on its command line.
        const std::string configuration = (directory_.path() / "keld.json").string();
        for (const auto& process : fs::directory_iterator("/proc")) {
            std::ifstream in((process.path() / "cmdline").string(), std::ios::binary);
            const std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (command_line.find(configuration) == std::string::npos) continue;
            const std::string name = process.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(name), SIGKILL);
        }
    }

    // A configuration file for a transient daemon on `port_`, logging to
    // keld.log in the test's directory.
    fs::path daemon_configuration(const std::vector<tcp::endpoint>& peers = {}) {
        config::configuration configuration;
        configuration.local.chord.bootstrapping_peers = peers;
        configuration.local.network.client_timeout = patient_timeout;
        configuration.local.user.daemon = true;
        configuration.local.network.listen_on = tcp::endpoint(make_address("127.0.0.1"), port_);
        configuration.local.network.partitions_count = 1;
        configuration.local.logger.log_files = {(directory_.path() / "keld.log").string()};
        configuration.local.logger.log_level = log::log_level::debug;
        configuration.global.depot.transient = true;
        configuration.global.limiter.max_bytes = 1 << 20;
        const fs::path file = directory_.path() / "keld.json";
        std::ofstream(file.string()) << config::to_json_text(configuration);
        return file;
    }

    testing::program_result run_keld(const std::vector<std::string>& arguments) {
        testing::program_options options;
        options.arguments = arguments;
        options.working_directory = directory_.path().string();
        return testing::run_program(KELD_PROGRAM, options, 60s);
    }

    // The daemon's process id, from its start line in the log.
    std::optional<pid_t> logged_pid() const {
        std::ifstream in((directory_.path() / "keld.log").string());
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t line = log.find("successfully started keldaran daemon");
        const std::size_t pid = log.find(" pid ", line == std::string::npos ? log.size() : line);
        if (pid == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::atol(log.c_str() + pid + 5));
    }

    testing::scoped_test_directory directory_;
    const std::uint16_t port_ = testing::free_port();
};

TEST_F(keld_start, a_daemon_reports_a_failed_start_to_the_command_that_started_it) {
    boost::asio::io_context loop;
    tcp::acceptor holder(loop, tcp::endpoint(make_address("127.0.0.1"), port_));
    const testing::program_result result = run_keld({"-c", daemon_configuration().string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_error, "could not run the keldaran daemon: Address already in use\n");
}

TEST_F(keld_start, a_daemon_returns_once_the_node_serves) {
    const testing::program_result result = run_keld({"-c", daemon_configuration().string()});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(answers_a_connection(port_)) << "the node serves when the command returns";
    // The log reaches its file at the next flush.
    std::optional<pid_t> daemon_pid;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !(daemon_pid = logged_pid()) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(daemon_pid) << "the daemon never logged its start";

    ASSERT_EQ(::kill(*daemon_pid, SIGTERM), 0);
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         ::kill(*daemon_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(::kill(*daemon_pid, 0), 0) << "the daemon did not stop";
}

// Started in the foreground without console output, a start that fails
// says why on standard error; with the log on the console it says it there
// only.
TEST_F(keld_start, a_failed_start_says_why_on_standard_error) {
    boost::asio::io_context loop;
    tcp::acceptor holder(loop, tcp::endpoint(make_address("127.0.0.1"), port_));
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    const std::string closed_peer = "127.0.0.1:" + std::to_string(testing::closed_port().port());
    const struct {
        std::vector<std::string> arguments;
        std::string standard_error;
    } cases[] = {
        {{"--transient", "-a", address}, "could not run the keldaran daemon: Address already in use\n"},
        {{"--transient", "-a", address, "-l", "keld.log"}, "could not run the keldaran daemon: Address already in use\n"},
        {{"--transient", "-a", "127.0.0.1:" + std::to_string(testing::free_port()), "--peer", closed_peer},
         "exception caught: cannot obtain ring configuration: Connection refused\n"},
        {{"--transient", "-a", address, "-o"}, ""},
    };
    for (const auto& c : cases) {
        const testing::program_result result = run_keld(c.arguments);
        EXPECT_EQ(result.exit_code, 1) << c.arguments.back();
        EXPECT_EQ(result.standard_error, c.standard_error) << c.arguments.back();
    }
}

// A tmpfs of a few pages mounted on `directory` and filled up; it is
// unmounted at the end. Mounting needs root: without it, mounted() is false.
class full_filesystem {
public:
    explicit full_filesystem(const fs::path& directory) : directory_(directory) {
        fs::create_directories(directory_);
        mounted_ = ::mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) return;
        std::ofstream filler((directory_ / "filler").string(), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    ~full_filesystem() {
        if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    const fs::path directory_;
    bool mounted_ = false;
};

// A store whose lock another process holds (as LevelDB takes it, with
// fcntl), a full disk and more partitions than descriptors: each start
// failure names its cause, not a generic I/O error.
TEST_F(keld_start, a_failed_start_names_its_cause) {
    write_store(directory_.path() / "locked", 0);
    const int lock = ::open((directory_.path() / "locked" / "LOCK").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock, F_SETLK, &held), 0);
    const full_filesystem full(directory_.path() / "full");
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    const struct {
        std::vector<std::string> arguments;
        std::string standard_error;
    } cases[] = {
        {{"-a", address, "-r", "locked"},
         "could not run the keldaran daemon: the store is locked by another process\n"},
        {{"-a", address, "-r", "full/store"}, "could not run the keldaran daemon: No space left on device\n"},
        {{"--transient", "-a", address, "-p", "65535"}, "could not run the keldaran daemon: Too many open files\n"},
    };
    for (const auto& c : cases) {
        if (c.arguments.back() == "full/store" && !full.mounted()) {
            std::cout << "skipped the full disk: cannot mount a tmpfs here\n";
            continue;
        }
        // Under a descriptor limit that keld cannot raise, as on many hosts.
        std::vector<std::string> arguments = {"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", KELD_PROGRAM};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        testing::program_options options;
        options.arguments = arguments;
        options.working_directory = directory_.path().string();
        const testing::program_result result = testing::run_program("/bin/sh", options, 60s);
        EXPECT_EQ(result.exit_code, 1) << c.arguments.back();
        EXPECT_EQ(result.standard_error, c.standard_error) << c.arguments.back();
    }
    ::close(lock);
}

// A backup killed outright part-way leaves its copy marked unfinished, with
// some of the entries only: keld refuses to start on it, says why and
// leaves it as it is. Once a backup into it ends well, keld starts on it
// with every entry.
TEST_F(keld_start, a_node_refuses_to_start_on_the_copy_of_a_killed_backup) {
    constexpr std::uint64_t entries = 5000;
    write_store(directory_.path() / "store", entries, 2048);
    testing::program_options backup_options;
    backup_options.arguments = {"--database", "store", "-b", "copy"};
    backup_options.working_directory = directory_.path().string();
    const fs::path copy = directory_.path() / "copy";
    {
        // Stopped once a megabyte of records is in the copy's write-ahead
        // log, so that the mark is seen still there before the kill.
        testing::running_program backup(KEL_DB_TOOL_PROGRAM, backup_options);
        const auto copied_bytes = [&] {
            std::uintmax_t bytes = 0;
            boost::system::error_code ec;
            for (fs::directory_iterator file(copy, ec), end; !ec && file != end; file.increment(ec)) {
                if (file->path().extension() == ".log") bytes += fs::file_size(file->path(), ec);
            }
            return bytes;
        };
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             copied_bytes() < 1024 * 1024 && std::chrono::steady_clock::now() < deadline &&
             !backup.ended_within(1ms);) {}
        backup.send_signal(SIGSTOP);
        ASSERT_TRUE(fs::exists(copy / persistence::unfinished_backup_mark))
            << "the backup was not stopped mid-way: " << backup.standard_output();
        backup.send_signal(SIGKILL);
        ASSERT_EQ(backup.wait(60s).signal, SIGKILL);
    }
    const auto copied = files_of(copy);
    {
        keld_process refused(directory_.path(), port_, {"-r", "copy"});
        const bool served = started(refused);
        EXPECT_FALSE(served) << refused.log();
        if (served) refused.signal(SIGTERM);
        EXPECT_EQ(refused.wait_exit(), 1);
        EXPECT_EQ(refused.standard_error(),
                  "could not run the keldaran daemon: the store holds an unfinished backup (see BACKUP-UNFINISHED)\n");
        EXPECT_NE(refused.log().find("cannot open LevelDB in copy: it holds an unfinished backup"), std::string::npos)
            << refused.log();
    }
    EXPECT_EQ(files_of(copy), copied);

    const testing::program_result finished = testing::run_program(KEL_DB_TOOL_PROGRAM, backup_options, 60s);
    ASSERT_EQ(finished.exit_code, 0) << finished.standard_output;
    fs::remove(directory_.path() / "keld.log");
    keld_process whole(directory_.path(), port_, {"-r", "copy"});
    ASSERT_TRUE(started(whole)) << whole.log();
    EXPECT_NE(whole.log().find("initialized with " + std::to_string(entries) + " entries"), std::string::npos)
        << whole.log();
    ASSERT_TRUE(whole.signal(SIGTERM));
    EXPECT_EQ(whole.wait_exit(), 0);
}

// SIGABRT while the start waits on a peer: keld says why it ends, on
// standard error and in the log, and ends with -3.
TEST_F(keld_start, an_abort_during_the_start_says_why) {
    const testing::unanswered_peer unanswered;
    const std::string peer = "127.0.0.1:" + std::to_string(unanswered.endpoint().port());
    keld_process keld(directory_.path(), port_, {"--transient", "--peer", peer});
    ASSERT_TRUE(logged_within(keld.log_path(), "reading configuration from node")) << keld.log();
    ASSERT_TRUE(keld.signal(SIGABRT));
    EXPECT_EQ(keld.wait_exit(), 253);
    EXPECT_NE(keld.log().find("an error caused the application to abort"), std::string::npos) << keld.log();
    EXPECT_NE(keld.standard_error().find("an error caused the application to abort"), std::string::npos)
        << keld.standard_error();
}

// A peer that answers the configuration question after more than five
// seconds, within the request time-out: the start waits for it.
TEST_F(keld_start, the_ring_configuration_fetch_waits_the_whole_request_timeout) {
    const std::uint16_t peer_port = testing::free_port();
    keld_process peer(directory_.path() / "peer", peer_port, {"--transient"});
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         peer.log().find("successfully started keldaran daemon") == std::string::npos && peer.running() &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(answers_a_connection(peer_port)) << peer.log();
    ASSERT_TRUE(peer.signal(SIGSTOP));
    keld_process joining(directory_.path() / "joining", port_,
                         {"--transient", "--peer", "127.0.0.1:" + std::to_string(peer_port), "--request-timeout", "30"});
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         joining.log().find("reading configuration from node") == std::string::npos && joining.running() &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    // Slower than a ring question may be, well within the request time-out.
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(peer.signal(SIGCONT));
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         joining.log().find("successfully started keldaran daemon") == std::string::npos && joining.running() &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(joining.log().find("updated global configuration parameters with remote information"), std::string::npos)
        << joining.log();
    ASSERT_TRUE(joining.signal(SIGTERM));
    EXPECT_EQ(joining.wait_exit(), 0);
    ASSERT_TRUE(peer.signal(SIGTERM));
    EXPECT_EQ(peer.wait_exit(), 0);
}

// Ctrl+C while the node opens a large store, then, in a second start, while
// it loads the store's keys: the compaction looks at the stop before each
// slice of the key space, the listing and the load every few thousand keys,
// so each start ends within seconds, not after the whole step.
TEST_F(keld_start, a_stop_signal_while_the_store_opens_or_loads_ends_the_start_soon) {
    write_store(directory_.path() / "store", store_load_entries);
    struct stop_case {
        const char* step;
        const char* logged_before;  // the stop comes once the log holds it
        const char* abandoned;
    };
    const stop_case cases[] = {
        {"compaction", "compacting database", "the opening of the store in store was abandoned"},
        {"load", "key value persistence service started", "the load of the stored keys was abandoned"},
    };
    for (const auto& c : cases) {
        keld_process keld(directory_.path(), port_, {"-r", "store"});
        ASSERT_TRUE(logged_within(keld.log_path(), c.logged_before)) << c.step << keld.log();
        ASSERT_TRUE(keld.signal(SIGINT));
        ASSERT_TRUE(ended_within_stop_limit(keld)) << c.step;
        EXPECT_EQ(keld.wait_exit(), 1) << c.step << keld.log();
        const std::string log = keld.log();
        EXPECT_NE(log.find(c.abandoned), std::string::npos) << c.step << log;
        EXPECT_EQ(log.find("successfully started"), std::string::npos) << c.step;
        // The open did not compact the whole store after the stop.
        if (std::string(c.step) == "compaction") {
            EXPECT_EQ(log.find("layer initialized"), std::string::npos) << log;
        }
        fs::remove(keld.log_path());
    }
}

// The ring configuration is asked of a peer that never answers.
TEST_F(keld_start, a_stop_signal_while_the_ring_configuration_is_fetched_ends_the_start) {
    testing::scripted_peer silent(testing::scripted_peer::script::silent);
    const std::string peer = "127.0.0.1:" + std::to_string(silent.endpoint().port());
    const std::string timeout =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patient_timeout).count());
    {
        keld_process keld(directory_.path(), port_, {"-r", "store", "--peer", peer, "--request-timeout", timeout});
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             silent.requests() == 0 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(silent.requests(), 0) << keld.log();
        ASSERT_TRUE(keld.signal(SIGINT));
        ASSERT_TRUE(ended_within_stop_limit(keld));
        EXPECT_EQ(keld.wait_exit(), 1) << keld.log();
        EXPECT_EQ(keld.log().find("successfully started"), std::string::npos);
    }
    // The next start on the same store, alone this time, serves.
    keld_process again(directory_.path(), port_, {"-r", "store"});
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !answers_a_connection(port_) && again.running() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         again.log().find("successfully started keldaran daemon") == std::string::npos && again.running() &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answers_a_connection(port_)) << again.log();
    ASSERT_TRUE(again.signal(SIGTERM));
    EXPECT_EQ(again.wait_exit(), 0);
}

// A peer that never answers the connection (a firewalled host): the connect
// itself waits, for the whole request time-out and then again. A stop
// signal ends it.
TEST_F(keld_start, a_stop_signal_while_the_peer_never_answers_the_connect_ends_the_start) {
    const testing::unanswered_peer unanswered;
    const std::string peer = "127.0.0.1:" + std::to_string(unanswered.endpoint().port());
    const std::string timeout =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patient_timeout).count());
    for (const int signal : {SIGINT, SIGTERM}) {
        keld_process keld(directory_.path() / std::to_string(signal), testing::free_port(),
                          {"--transient", "--peer", peer, "--request-timeout", timeout});
        ASSERT_TRUE(logged_within(keld.log_path(), "reading configuration from node")) << keld.log();
        ASSERT_TRUE(keld.signal(signal));
        EXPECT_TRUE(ended_within_stop_limit(keld)) << ::strsignal(signal);
        EXPECT_EQ(keld.wait_exit(), 1) << ::strsignal(signal) << keld.log();
    }
}

// The same as a daemon: the command that started it reports the failed start.
TEST_F(keld_start, a_daemon_stopped_while_the_peer_never_answers_the_connect_reports_a_failed_start) {
    const testing::unanswered_peer unanswered;
    testing::program_options options;
    options.arguments = {"-c", daemon_configuration({unanswered.endpoint()}).string()};
    options.working_directory = directory_.path().string();
    testing::running_program command(KELD_PROGRAM, options);
    const fs::path log = directory_.path() / "keld.log";
    const std::string asking = "reading configuration from node";
    ASSERT_TRUE(logged_within(log, asking));
    const pid_t daemon = logging_process(log, asking);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
    EXPECT_TRUE(command.ended_within(stop_limit)) << "the start did not end within " << stop_limit.count() << " s";
    const testing::program_result result = command.wait(60s);
    EXPECT_EQ(result.exit_code, 1) << result.standard_error;
}

}  // namespace
}  // namespace kel
