#include "tool/operations.hpp"
#include "tool/printed_forms.hpp"
#include "tool/store.hpp"

#include "core/log/log.hpp"
#include "network/protocol/entry_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace kel::tool {
namespace {

constexpr const char* line_indent = "           ";  // eleven spaces
constexpr std::uint64_t bytes_per_line = 16;
// Sizes above this also show in binary units.
constexpr std::size_t plain_size_limit = 1024;

// Counted in 64 bits, so that the summary of a store beyond 4 GiB is exact.
struct dump_figures {
    std::uint64_t entries = 0;  // removal records included
    std::uint64_t removals = 0;
    std::uint64_t key_bytes = 0;  // the keys of all records, metadata records included
    std::uint64_t data_bytes = 0;
    std::uint64_t metadata_bytes = 0;
};

// Word 3 padded to 16 digits, the other three unpadded. A key too short to
// hold an identifier (a node never writes one) shows as its hex bytes.
void write_identifier(std::ostream& out, const leveldb::Slice& key) {
    if (key.size() < persistence::content_key_size) {
        out << "key " << hex_text(key);
        return;
    }
    const id identifier = persistence::key_to_id(reinterpret_cast<const std::uint8_t*>(key.data()));
    out << std::hex << std::setfill('0') << std::setw(16) << identifier.w3 << std::setfill(' ') << '-'
        << identifier.w2 << '-' << identifier.w1 << '-' << identifier.w0 << std::dec;
}

void write_size_clause(std::ostream& out, std::size_t size) {
    out << size << " bytes ";
    if (size > plain_size_limit) out << " - " << size_text(size) << " - ";
}

// The alias as stored, up to its terminating zero, escaped as log lines
// escape it: a client's control bytes would reach the terminal, and a line
// feed would forge the fields that follow.
std::string alias_text(const network::entry_metadata& metadata) {
    if (!metadata.alias) return std::string();
    const auto* bytes = reinterpret_cast<const char*>(metadata.alias->data());
    return log::escape(std::string_view(bytes, strnlen(bytes, metadata.alias->size())));
}

void write_metadata(std::ostream& out, const leveldb::Slice& value) {
    out << "    metadata (";
    write_size_clause(out, value.size());
    out << "large). \n";
    network::entry_metadata metadata;
    if (const auto ec = persistence::decode_metadata(value.data(), value.size(), metadata)) {
        out << "        *** error: " << ec.message() << "\n";
        return;
    }
    out << "         -       alias: " << alias_text(metadata) << "\n"
        << "         -  entry size: " << metadata.size << "\n"
        << "         - expiry time: " << metadata.expiry << "\n"
        << "         -        xmin: " << static_cast<std::int32_t>(metadata.xmin.aux) << "/" << metadata.xmin.time << "\n"
        << "         -        xmax: " << static_cast<std::int32_t>(metadata.xmax.aux) << "/" << metadata.xmax.time << "\n";
}

void write_content(std::ostream& out, const leveldb::Slice& value) {
    out << "    raw data (";
    write_size_clause(out, value.size());
    out << "large): \n" << line_indent;
    std::uint64_t counter = 0;
    hex_dump(out, value, counter);
    if (counter % bytes_per_line != 0) out << "\n";
}

void format_record(std::ostream& out, const leveldb::Slice& key, const leveldb::Slice& value, dump_figures& figures) {
    const bool is_entry = persistence::is_content_key(key.size());
    out << (is_entry ? "  - entry " : "  - metadata of ");
    write_identifier(out, key);
    out << "\n";
    figures.key_bytes += key.size();
    if (is_entry) {
        write_content(out, value);
        ++figures.entries;
        figures.data_bytes += value.size();
    } else {
        write_metadata(out, value);
        figures.metadata_bytes += value.size();
        if (is_removal_metadata(value)) ++figures.removals;
    }
    out << "\n";
}

// The logger's lines share standard output: text formatted first and handed
// over in one write (one locked stdio call) is never cut by a log line.
// False once standard output has failed.
bool write_whole(const std::ostringstream& formatted) {
    const std::string text = formatted.str();
    return static_cast<bool>(std::cout.write(text.data(), static_cast<std::streamsize>(text.size())));
}

void write_size_line(std::ostream& out, const char* label, std::uint64_t bytes) {
    out << label << bytes << " bytes (" << size_text(bytes) << ")\n";
}

void write_summary(std::ostream& out, const dump_figures& figures) {
    const std::uint64_t removals = std::min(figures.removals, figures.entries);
    out << "Summary:\n"
        << "  - entries count: " << figures.entries - removals << "\n";
    if (removals != 0) out << "  - removal records: " << removals << "\n";
    write_size_line(out, "  -    total size: ", figures.key_bytes + figures.data_bytes);
    write_size_line(out, "  -  aliases size: ", figures.key_bytes);
    write_size_line(out, "  -     data size: ", figures.data_bytes);
    write_size_line(out, "  - metadata size: ", figures.metadata_bytes);
    out << "\n";
}

}  // namespace

void hex_dump(std::ostream& out, const leveldb::Slice& bytes, std::uint64_t& counter) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out << hex_digits[byte >> 4] << hex_digits[byte & 0xf] << ' ';
        if (++counter % bytes_per_line == 0) out << "\n" << line_indent;
    }
}

int dump(const configuration& config) {
    const std::unique_ptr<opened_store> store = open_store(config.database);
    if (!store) return 1;
    dump_figures figures;
    const bool complete = walk_store(*store, [&](const leveldb::Slice& key, const leveldb::Slice& value) {
        std::ostringstream record;
        format_record(record, key, value, figures);
        return write_whole(record);
    });
    // A summary of part of the store would pass for the whole store's.
    if (!complete) {
        std::cout.flush();
        return 1;
    }
    std::ostringstream summary;
    write_summary(summary, figures);
    write_whole(summary);
    return 0;
}

}  // namespace kel::tool
