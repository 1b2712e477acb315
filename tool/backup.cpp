#include "tool/operations.hpp"
#include "tool/printed_forms.hpp"
#include "tool/store.hpp"
#include "tool/unfinished_backup.hpp"

#include "core/log/log.hpp"

#include <boost/filesystem/operations.hpp>

#include <leveldb/write_batch.h>

#include <signal.h>

#include <csignal>
#include <cstdint>
#include <iterator>
#include <vector>

namespace kel::tool {
namespace {

namespace fs = boost::filesystem;

// The destination as the copy finds it, and what a failed copy does to it.
struct destination_plan {
    bool usable = false;
    // A store that the copy merges into; a failed copy stays in it.
    bool merged = false;
    // The directories the backup made, the destination's last; removed with
    // the copy when the copy fails, so that no part of it passes for a backup.
    std::vector<fs::path> made;
};

// Creates a missing destination with its parents, and accepts an empty
// directory or one that holds a store (the copy merges into it); refuses
// anything else, so that a store is never spread among other files (the
// file system's root, say). A status that cannot be read, or a directory
// that cannot be created, throws the file system's error.
destination_plan prepare_destination(const std::string& directory) {
    destination_plan plan;
    const fs::file_status status = fs::status(directory);
    if (!fs::exists(status)) {
        fs::path prefix;
        for (const fs::path& part : fs::absolute(directory).lexically_normal()) {
            prefix /= part;
            if (!fs::exists(prefix)) plan.made.push_back(prefix);
        }
        fs::create_directories(directory);
        plan.usable = true;
        return plan;
    }
    const char* refusal = "%s is not a directory and cannot be used as a backup destination";
    if (fs::is_directory(status)) {
        plan.merged = fs::exists(fs::path(directory) / "CURRENT");
        plan.usable = plan.merged || fs::is_empty(directory);
        if (plan.usable) return plan;
        refusal = "%s is neither empty nor a store and cannot be used as a backup destination";
    }
    log::log(log::log_level::error, boost::format(refusal) % directory);
    return plan;
}

// After a failed copy: the store made in an empty or new destination is
// removed with the directories made for it, its mark included; a store
// merged into is named, and keeps its mark, when the copy had begun. A copy
// that never began (its destination not opened, under the store's lock)
// made nothing there to remove but its mark, which the backup removed.
void discard_copy(const std::string& directory, const destination_plan& plan, bool begun) {
    if (plan.merged) {
        if (begun) {
            log::log(log::log_level::error,
                     boost::format("%s holds only part of the copy and stays marked unfinished (%s)") % directory %
                         persistence::unfinished_backup_mark);
        }
        return;
    }
    if (begun) {
        // The destination was empty: its files are the copy's. LevelDB makes
        // no directory in a store, so one found there is left alone. The
        // mark goes last, so that a backup killed meanwhile leaves no part
        // of the copy unmarked.
        const fs::path mark = fs::path(directory) / persistence::unfinished_backup_mark;
        boost::system::error_code ec;
        for (fs::directory_iterator item(directory, ec), end; !ec && item != end; item.increment(ec)) {
            boost::system::error_code ignored;
            if (item->path() != mark && !fs::is_directory(item->symlink_status())) fs::remove(item->path(), ignored);
        }
        boost::system::error_code ignored;
        fs::remove(mark, ignored);
        log::log(log::log_level::info, boost::format("removed the incomplete copy in %s") % directory);
    }
    // Only what is empty by now: a directory someone filled meanwhile stays.
    for (auto made = plan.made.rbegin(); made != plan.made.rend(); ++made) {
        boost::system::error_code ignored;
        fs::remove(*made, ignored);
    }
}

// Set by Ctrl+C (or a hang-up or termination) while a copy runs.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// While it lives, the signals that end a program from outside only ask the
// copy to stop, so that a failed copy is handled as any other.
class stop_signals {
public:
    stop_signals() {
        struct sigaction action {};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &action, &previous_[i]);
    }
    ~stop_signals() {
        for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &previous_[i], nullptr);
    }
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

private:
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(signals)] {};
};

// The copy is written without waiting for the disk; one synced write at the
// end makes every record before it durable.
bool sync_store(leveldb::DB& db, const std::string& directory) {
    leveldb::WriteOptions options;
    options.sync = true;
    leveldb::WriteBatch nothing;
    const leveldb::Status status = db.Write(options, &nothing);
    if (status.ok()) return true;
    log::log(log::log_level::error, boost::format("cannot sync %s: %s") % directory % status.ToString());
    return false;
}

// Copies every record of `source` into `destination`; true once all of
// them are there and on disk. The first failed write ends the copy: on a
// full disk every later one would fail the same way.
bool copy_records(const opened_store& source, opened_store& destination) {
    const leveldb::WriteOptions write_options;
    std::uint64_t records = 0;  // the failed copy included
    const auto copy = [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        if (stop_requested) {
            log::log(log::log_level::error, boost::format("backup interrupted"));
            return false;
        }
        ++records;
        const leveldb::Status status = destination.db->Put(write_options, key, value);
        if (status.ok()) return true;
        log::log(log::log_level::error,
                 boost::format("could not backup %s: %s") % hex_text(key) % status.ToString());
        return false;
    };
    const bool complete = walk_store(source, copy);
    log::log(log::log_level::info, boost::format("backed up %u entries") % records);
    return complete && sync_store(*destination.db, destination.directory);
}

}  // namespace

int backup(const configuration& config) {
    const std::string& directory = config.backup_directory;
    log::log(log::log_level::info, boost::format("backing up %s to %s") % config.database % directory);
    log::log(log::log_level::info, boost::format("creating directory %s") % directory);
    const destination_plan plan = prepare_destination(directory);
    if (!plan.usable) return 1;

    const stop_signals stopping;
    std::unique_ptr<opened_store> source = open_store(config.database);
    // The copy is marked unfinished before it can hold a record, so that a
    // backup killed outright leaves no copy that passes for a whole one. A
    // mark an earlier backup left in a store merged into stays until a copy
    // into it ends well.
    const bool marked_before = persistence::is_unfinished_backup(directory);
    const bool marked = source && mark_unfinished_backup(directory);
    std::unique_ptr<opened_store> destination;
    if (marked) destination = open_store(directory, open_mode::create);
    const bool begun = destination != nullptr;
    const bool copied = begun && copy_records(*source, *destination);
    source.reset();
    destination.reset();
    if (copied && clear_unfinished_backup(directory)) return 0;
    if (marked && !begun && !marked_before) clear_unfinished_backup(directory);
    discard_copy(directory, plan, begun);
    return 1;
}

}  // namespace kel::tool
