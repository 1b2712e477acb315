#include "tool/operations.hpp"
#include "tool/printed_forms.hpp"
#include "tool/store.hpp"

#include "network/protocol/entry_layout.hpp"

#include <cstdint>
#include <iostream>

namespace kel::tool {
namespace {

struct store_figures {
    std::uint64_t content_records = 0;  // removal records included
    std::uint64_t removals = 0;
    std::uint64_t alias_bytes = 0;  // the keys of the content records only
    std::uint64_t data_bytes = 0;
    std::uint64_t metadata_bytes = 0;

    void add(const leveldb::Slice& key, const leveldb::Slice& value) {
        if (persistence::is_content_key(key.size())) {
            ++content_records;
            alias_bytes += key.size();
            data_bytes += value.size();
        } else {
            metadata_bytes += value.size();
            if (is_removal_metadata(value)) ++removals;
        }
    }
    std::uint64_t entries() const { return content_records > removals ? content_records - removals : 0; }
};

}  // namespace

int analyze(const configuration& config) {
    const std::unique_ptr<opened_store> store = open_store(config.database);
    if (!store) return 1;
    store_figures figures;
    // Figures of a store that could not be read to its end would pass for
    // the store's; only the error is reported then.
    const auto add = [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        figures.add(key, value);
        return true;
    };
    if (!walk_store(*store, add)) {
        return 1;
    }
    std::cout << "\n" << figures.entries() << " entries";
    if (figures.removals != 0) std::cout << " and " << figures.removals << " removal records";
    std::cout << " for " << size_text(figures.alias_bytes + figures.data_bytes)
              << " (alias size: " << size_text(figures.alias_bytes) << ", data size: " << size_text(figures.data_bytes)
              << ", metadata size: " << size_text(figures.metadata_bytes) << ")" << std::endl;
    return 0;
}

}  // namespace kel::tool
