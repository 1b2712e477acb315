#include "tool/operations.hpp"
#include "tool/printed_forms.hpp"
#include "tool/store.hpp"

#include "core/log/log.hpp"

#include <boost/filesystem/operations.hpp>

#include <leveldb/write_batch.h>

#include <cstdint>

namespace kel::tool {
namespace {

namespace fs = boost::filesystem;

// Creates a missing destination with its parents, and accepts an empty
// directory or one that holds a store (the copy merges into it); refuses
// anything else, so that a store is never spread among other files (the
// file system's root, say). A status that cannot be read, or a directory
// that cannot be created, throws the file system's error.
bool prepare_destination(const std::string& directory) {
    const fs::file_status status = fs::status(directory);
    if (!fs::exists(status)) {
        fs::create_directories(directory);
        return true;
    }
    const char* refusal = "%s is not a directory and cannot be used as a backup destination";
    if (fs::is_directory(status)) {
        if (fs::is_empty(directory) || fs::exists(fs::path(directory) / "CURRENT")) return true;
        refusal = "%s is neither empty nor a store and cannot be used as a backup destination";
    }
    log::log(log::log_level::error, boost::format(refusal) % directory);
    return false;
}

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

}  // namespace

int backup(const configuration& config) {
    log::log(log::log_level::info,
             boost::format("backing up %s to %s") % config.database % config.backup_directory);
    log::log(log::log_level::info, boost::format("creating directory %s") % config.backup_directory);
    if (!prepare_destination(config.backup_directory)) return 1;

    std::unique_ptr<opened_store> source = open_store(config.database);
    if (!source) return 1;
    std::unique_ptr<opened_store> destination = open_store(config.backup_directory, open_mode::create);
    if (!destination) return 1;

    const leveldb::WriteOptions write_options;
    std::uint64_t records = 0;  // the failed copy included
    // The first failed write ends the copy: on a full disk every later one
    // would fail the same way.
    const auto copy = [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        ++records;
        const leveldb::Status status = destination->db->Put(write_options, key, value);
        if (status.ok()) return true;
        log::log(log::log_level::error,
                 boost::format("could not backup %s: %s") % hex_text(key) % status.ToString());
        return false;
    };
    const bool complete = walk_store(*source, copy);
    log::log(log::log_level::info, boost::format("backed up %u entries") % records);
    const bool synced = complete && sync_store(*destination->db, config.backup_directory);
    source.reset();
    destination.reset();
    return synced ? 0 : 1;
}

}  // namespace kel::tool
