#include "tool/store.hpp"

#include "core/log/log.hpp"
#include "network/entry_layout.hpp"
#include "network/removal_record.hpp"

namespace kel::tool {

std::unique_ptr<leveldb::DB> open_store(const std::string& directory, open_mode mode) {
    leveldb::Options options;
    options.create_if_missing = mode == open_mode::create;
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, directory, &db);
    if (!status.ok()) {
        const char* failure = mode == open_mode::create ? "cannot create %s: %s" : "cannot open %s: %s";
        log::log(log::log_level::error, boost::format(failure) % directory % status.ToString());
        return nullptr;
    }
    return std::unique_ptr<leveldb::DB>(db);
}

bool walk_store(leveldb::DB& db, const std::string& directory, const leveldb::ReadOptions& options,
                const record_visitor& visit) {
    const std::unique_ptr<leveldb::Iterator> records(db.NewIterator(options));
    for (records->SeekToFirst(); records->Valid(); records->Next()) visit(records->key(), records->value());
    // An iterator stops at a read error just as at the end; only its status
    // tells them apart.
    const leveldb::Status status = records->status();
    if (status.ok()) return true;
    log::log(log::log_level::error, boost::format("cannot read %s: %s") % directory % status.ToString());
    return false;
}

bool is_removal_metadata(const leveldb::Slice& value) {
    network::entry_metadata metadata;
    return !persistence::decode_metadata(value.data(), value.size(), metadata) && network::is_removal(metadata);
}

}  // namespace kel::tool
