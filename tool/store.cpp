#include "tool/store.hpp"

#include "core/log/log.hpp"
#include "network/entry_layout.hpp"

#include <leveldb/env.h>
#include <leveldb/options.h>

#include <cstdarg>
#include <limits>

namespace kel::tool {
namespace {

// Takes LevelDB's own diagnostics, which it would otherwise write into a LOG
// file it creates (and rotates) inside the store.
class discarding_logger final : public leveldb::Logger {
public:
    void Logv(const char*, std::va_list) override {}
};

leveldb::Options store_options(open_mode mode) {
    static discarding_logger quiet;
    leveldb::Options options;
    options.create_if_missing = mode == open_mode::create;
    if (mode == open_mode::existing) {
        options.paranoid_checks = true;
        options.info_log = &quiet;
        // Replaying the log in one memory table, written out only once the
        // whole log has been read, keeps a log that fails half-way from
        // leaving a new table file behind. LevelDB caps the size at 1 GiB.
        options.write_buffer_size = std::numeric_limits<std::size_t>::max();
    }
    return options;
}

}  // namespace

std::unique_ptr<leveldb::DB> open_store(const std::string& directory, open_mode mode) {
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(store_options(mode), directory, &db);
    if (!status.ok()) {
        const char* failure = mode == open_mode::create ? "cannot create %s: %s" : "cannot open %s: %s";
        log::log(log::log_level::error, boost::format(failure) % directory % status.ToString());
        return nullptr;
    }
    return std::unique_ptr<leveldb::DB>(db);
}

bool walk_store(leveldb::DB& db, const std::string& directory, const record_visitor& visit) {
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    // One pass over the whole store would only push other blocks out.
    options.fill_cache = false;
    const std::unique_ptr<leveldb::Iterator> records(db.NewIterator(options));
    for (records->SeekToFirst(); records->Valid(); records->Next()) {
        if (!visit(records->key(), records->value())) return false;
    }
    // An iterator stops at a read error just as at the end; only its status
    // tells them apart.
    const leveldb::Status status = records->status();
    if (status.ok()) return true;
    log::log(log::log_level::error, boost::format("cannot read %s: %s") % directory % status.ToString());
    return false;
}

bool count_entries(const std::string& directory, std::uint64_t& entries) {
    const std::unique_ptr<leveldb::DB> db = open_store(directory);
    if (!db) return false;
    std::uint64_t counted = 0;
    const auto count = [&](const leveldb::Slice& key, const leveldb::Slice&) {
        if (persistence::is_content_key(key.size())) ++counted;
        return true;
    };
    if (!walk_store(*db, directory, count)) return false;
    entries = counted;
    return true;
}

}  // namespace kel::tool
