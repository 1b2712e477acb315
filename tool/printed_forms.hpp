// How the tool's reports print byte counts and raw bytes.
#pragma once

#include <leveldb/slice.h>

#include <cstdint>
#include <string>

namespace kel::tool {

// "1.5 KiB": the byte count in binary units.
std::string size_text(std::uint64_t bytes);

inline constexpr char hex_digits[] = "0123456789abcdef";

// The bytes of `bytes` as lower-case hexadecimal digits, two per byte.
std::string hex_text(const leveldb::Slice& bytes);

}  // namespace kel::tool
