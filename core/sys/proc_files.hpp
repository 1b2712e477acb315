// Readers of the kernel's small text files (/proc, /sys) that allocate
// nothing, so that the error dump can use them inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {
namespace sys {

// Reads at most size - 1 bytes of the file at path into buffer and ends them
// with a zero. Returns the number of bytes read, or -1 with errno set.
long read_small_file(const char* path, char* buffer, std::size_t size) noexcept;

// Parses the unsigned decimal number at text, after any blanks. Returns the
// end of the number, or null when text holds none there.
const char* parse_number(const char* text, std::uint64_t& value) noexcept;

// Finds the line of text that starts with key (for example "MemTotal:") and
// reads the first unsigned number after it. Returns false when there is none.
bool find_number_field(const char* text, const char* key, std::uint64_t& value) noexcept;

// Reads a file holding one unsigned decimal number (for example a cgroup
// limit). Returns false when it cannot be read or holds something else.
bool read_number_file(const char* path, std::uint64_t& value) noexcept;

}  // namespace sys
}  // namespace kel
