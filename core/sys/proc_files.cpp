/*
 * Reads a file into a caller's buffer with plain system calls, then scans the text in place for
 * decimal numbers. read_number_file joins both steps for files with a single value, while
 * find_number_field works on text already read and ended with a zero.
 */
#include "core/sys/proc_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kel {
namespace sys {
const char* parse_number(const char* text, std::uint64_t& value) noexcept {
    while (*text == ' ' || *text == '\t') ++text;
    // value is left untouched when there is no digit.
    if (*text < '0' || *text > '9') return nullptr;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<unsigned>(*text - '0');
    return text;
}

long read_small_file(const char* path, char* buffer, std::size_t size) noexcept {
    if (size == 0) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t length = 0;
    // A read may return less than asked, so the loop goes on until the end of the file or a full
    // buffer.
    while (length + 1 < size) {
        const ssize_t n = read(fd, buffer + length, size - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, which the caller needs.
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    buffer[length] = '\0';
    return static_cast<long>(length);
}

bool find_number_field(const char* text, const char* key, std::uint64_t& value) noexcept {
    const std::size_t key_length = std::strlen(key);
    for (const char* line = text; *line != '\0';) {
        if (std::strncmp(line, key, key_length) == 0) return parse_number(line + key_length, value) != nullptr;
        const char* end = std::strchr(line, '\n');
        if (end == nullptr) break;
        line = end + 1;
    }
    return false;
}

bool read_number_file(const char* path, std::uint64_t& value) noexcept {
    char text[64];
    if (read_small_file(path, text, sizeof text) <= 0) return false;
    const char* end = parse_number(text, value);
    // Text such as "max" or "12 kB" is refused, not read in part.
    return end != nullptr && (*end == '\n' || *end == '\0');
}

}  // namespace sys
}  // namespace kel
