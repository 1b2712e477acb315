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

// Creates a missing destination with its parents and accepts an existing
// directory; refuses anything else. A status that cannot be read, or a
// directory that cannot be created, throws the file system's error.
bool prepare_destination(const std::string& directory) {
    const fs::file_status status = fs::status(directory);
    if (!fs::exists(status)) {
        fs::create_directories(directory);
        return true;
    }
    if (fs::is_directory(status)) return true;
    log::log(log::log_level::error,
             boost::format("%s is not a directory and cannot be used as a backup destination") % directory);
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

    std::unique_ptr<leveldb::DB> source = open_store(config.database);
    if (!source) return 1;
    std::unique_ptr<leveldb::DB> destination = open_store(config.backup_directory, open_mode::create);
    if (!destination) return 1;

    leveldb::ReadOptions read_options;
    read_options.verify_checksums = false;
    read_options.fill_cache = true;
    const leveldb::WriteOptions write_options;
    std::uint64_t records = 0;  // failed copies included
    std::uint64_t failures = 0;
    const auto copy = [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        ++records;
        const leveldb::Status status = destination->Put(write_options, key, value);
        if (status.ok()) return;
        ++failures;
        log::log(log::log_level::error,
                 boost::format("could not backup %s: %s") % hex_text(key) % status.ToString());
    };
    const bool complete = walk_store(*source, config.database, read_options, copy);
    log::log(log::log_level::info, boost::format("backed up %u entries") % records);
    const bool synced = sync_store(*destination, config.backup_directory);
    source.reset();
    destination.reset();
    return complete && failures == 0 && synced ? 0 : 1;
}

}  // namespace kel::tool
