// An owned low-level file descriptor, opened by path in one of a few modes.
//
// Reads and writes go straight to descriptor() with the unbuffered system
// calls, so nothing stays in a process buffer. Every descriptor is closed on
// exec. Modes that write never follow a symbolic link in the last path
// element and never change the permissions of an existing file: a file that
// the process may not write is refused, not made writable. Failures are
// returned as error codes, never thrown. Not thread-safe: one owner at a time.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::sys {

class file {
public:
    enum class open_mode : std::int32_t {
        read = 1,            // reading only; the file must exist
        write = 2,           // reading and writing from the start; created when missing
        write_truncate = 3,  // as write, the content dropped
        append = 4,          // as write, every write at the end
        create_new = 5,      // as write, but fails when the path exists
        // As read, but a symbolic link in the last path element is refused
        // (ELOOP), and a FIFO or device opens without waiting for a peer.
        read_no_follow = 6,
    };

    // Permissions of files that the writing modes create.
    static constexpr mode_t default_permissions = 0640;

    file() = default;
    ~file();
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    // Closes the file if open, then opens `path`. On failure the file stays
    // closed and the result is the system's error (or invalid_argument for
    // an unknown mode).
    boost::system::error_code open(const boost::filesystem::path& path, open_mode mode,
                                   mode_t permissions = default_permissions);

    // The file's size in bytes; 0 with an error (bad_file_descriptor when
    // closed). The position is not moved.
    std::uint64_t size(boost::system::error_code& error) const;

    // Closes the descriptor; closing a closed file does nothing.
    void close() noexcept;

    bool is_open() const noexcept { return descriptor_ != -1; }
    int descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_ = -1;
};

// The whole content of the file at `path`, bytes unchanged (an empty file
// gives an empty text). On failure returns an empty text and sets `error`:
// the system's error for open, size and read failures, io_error (generic)
// for a file that shrank while being read, not_enough_memory when no buffer
// can be had.
std::string read_whole_file(const boost::filesystem::path& path, boost::system::error_code& error);

// As above, for the first `size` bytes of an open file from its current
// position; io_error (generic) when fewer bytes are there.
std::string read_whole_file(const file& source, std::uint64_t size, boost::system::error_code& error);

// Writes all `size` bytes at `data` to `descriptor`, retrying short and
// interrupted writes; the system's error of the write that failed, if any.
// Async-signal-safe.
boost::system::error_code write_all(int descriptor, const void* data, std::size_t size) noexcept;

}  // namespace kel::sys
