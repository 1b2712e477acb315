/*
 * Decides whether a directory holds a LevelDB store by looking for one regular file that has both
 * the name and the content of a store file. The name selects a file_kind, and the kind selects the
 * check made on the bytes. Files are only read, and one that cannot be opened counts as no match.
 */
#include "tool/store_files.hpp"

#include <boost/crc.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>

namespace kel::tool {
namespace {

namespace fs = boost::filesystem;

// Kinds stand for the content check a name calls for: MANIFEST and .log files share one because
// LevelDB writes both in its log format.
enum class file_kind { current, record_log, table, other };

// Whether `name` is `prefix`, one digit or more, then `suffix`.
bool is_numbered(const std::string& name, const std::string& prefix, const std::string& suffix) {
    // The length is tested first, so that at least one character is left for the digits and the
    // suffix offset cannot wrap: "MANIFEST-" alone is refused.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                       [](unsigned char c) { return std::isdigit(c); });
}

file_kind kind_of(const std::string& name) {
    if (name == "CURRENT") return file_kind::current;
    if (is_numbered(name, "MANIFEST-", "") || is_numbered(name, "", ".log")) return file_kind::record_log;
    if (is_numbered(name, "", ".ldb") || is_numbered(name, "", ".sst")) return file_kind::table;
    return file_kind::other;
}

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
    std::uint32_t value = 0;
    // Runs from the last byte down, so bytes[0] ends up lowest: {0x34, 0x12} gives 0x1234. Four
    // bytes are the most that fit.
    for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

bool names_a_manifest(std::ifstream& file) {
    std::array<char, 64> text{};
    file.read(text.data(), text.size());
    const std::string current(text.data(), static_cast<std::size_t>(file.gcount()));
    // The newline has to lie within the 64 bytes read: "MANIFEST-000005\n" passes, the same text
    // without its newline does not.
    return !current.empty() && current.back() == '\n' &&
           is_numbered(current.substr(0, current.size() - 1), "MANIFEST-", "");
}

// A log file is blocks of records, each behind a header: the masked CRC-32C
// of its type and payload, the payload's length, its type (1 for a whole
// record, 2 for the first fragment of one).
bool starts_with_a_record(std::ifstream& file) {
    constexpr std::size_t header_size = 7;
    constexpr std::size_t block_size = 32768;
    std::array<unsigned char, block_size> block{};
    file.read(reinterpret_cast<char*>(block.data()), block.size());
    const auto read = static_cast<std::size_t>(file.gcount());
    if (read < header_size) return false;
    const std::size_t length = little_endian(&block[4], 2);
    const unsigned char type = block[6];
    // The length field can claim up to 65535 bytes, more than a block; holding it to the bytes
    // read keeps the checksum below inside them.
    if ((type != 1 && type != 2) || header_size + length > read) return false;
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
    // The type byte sits right before the payload, so length + 1 bytes from offset 6 cover both.
    crc.process_bytes(&block[6], length + 1);
    const std::uint32_t sum = crc.checksum();
    // LevelDB stores its checksums rotated right by 15 bits plus this constant, modulo 2^32; the
    // bare sum would not match.
    const std::uint32_t masked = ((sum >> 15) | (sum << 17)) + 0xa282ead8u;
    return masked == little_endian(block.data(), 4);
}

bool ends_in_a_table_footer(std::ifstream& file) {
    constexpr unsigned char magic[] = {0x57, 0xfb, 0x80, 0x8b, 0x24, 0x75, 0x47, 0xdb};
    std::array<unsigned char, sizeof magic> end{};
    // The seek fails on a file shorter than the magic, which is thereby refused.
    if (!file.seekg(-static_cast<std::streamoff>(end.size()), std::ios::end)) return false;
    file.read(reinterpret_cast<char*>(end.data()), end.size());
    return file.gcount() == static_cast<std::streamsize>(end.size()) && std::equal(end.begin(), end.end(), magic);
}

bool is_store_file(const fs::path& file) {
    const file_kind kind = kind_of(file.filename().string());
    // Files with other names are never opened.
    if (kind == file_kind::other) return false;
    std::ifstream content(file.string(), std::ios::binary);
    switch (kind) {
    case file_kind::current: return names_a_manifest(content);
    case file_kind::record_log: return starts_with_a_record(content);
    case file_kind::table: return ends_in_a_table_footer(content);
    case file_kind::other: break;
    }
    return false;
}

}  // namespace

bool holds_store_files(const std::string& directory) {
    boost::system::error_code ec;
    for (fs::directory_iterator file(directory, ec), end; !ec && file != end; file.increment(ec)) {
        if (fs::is_regular_file(file->status()) && is_store_file(file->path())) return true;
    }
    // Also the answer for a directory that is missing or cannot be listed.
    return false;
}

}  // namespace kel::tool
