/*
 * Wraps the POSIX calls for opening, measuring, reading and writing files, and turns their
 * failures into error codes. Opening stores a descriptor that the destructor closes. Reading by
 * path opens the file, takes its size from that descriptor and then reads that many bytes through
 * it, so a path replaced in between does not mix two files.
 */
#include "core/raw_file.hpp"

#include "core/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kel::sys {

namespace {

// Must run directly after the failed call, since a later call may overwrite errno.
boost::system::error_code last_system_error() {
    return {errno, boost::system::system_category()};
}

// Flags for `mode`, or -1 for an unknown mode.
int open_flags(file::open_mode mode) {
    constexpr int writing = O_RDWR | O_CREAT | O_NOFOLLOW;
    switch (mode) {
        case file::open_mode::read: return O_RDONLY;
        case file::open_mode::write: return writing;
        case file::open_mode::write_truncate: return writing | O_TRUNC;
        case file::open_mode::append: return writing | O_APPEND;
        case file::open_mode::create_new: return writing | O_EXCL;
        case file::open_mode::read_no_follow: return O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    }
    // Reached when the mode holds a number outside the enumerators, as a cast can produce.
    return -1;
}

}  // namespace

file::~file() { close(); }

boost::system::error_code file::open(const boost::filesystem::path& path, open_mode mode,
                                     mode_t permissions) {
    // Closing first releases the earlier descriptor and leaves the object closed on each failure
    // path below.
    close();
    const int flags = open_flags(mode);
    if (flags == -1) return make_error_code(boost::system::errc::invalid_argument);
    // The permissions matter only when the call creates the file, and the process umask still
    // reduces them.
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    if (descriptor == -1) return last_system_error();
    descriptor_ = descriptor;
    return {};
}

std::uint64_t file::size(boost::system::error_code& error) const {
    if (!is_open()) {
        error = make_error_code(boost::system::errc::bad_file_descriptor);
        return 0;
    }
    struct stat status {};
    if (::fstat(descriptor_, &status) == -1) {
        error = last_system_error();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(status.st_size);
}

void file::close() noexcept {
    if (descriptor_ == -1) return;
    ::close(descriptor_);
    // Resetting to -1 keeps a second close, such as the destructor's, from closing a number the
    // system has since given to another file.
    descriptor_ = -1;
}

std::string read_whole_file(const boost::filesystem::path& path, boost::system::error_code& error) {
    file source;
    error = source.open(path, file::open_mode::read);
    if (error) return {};
    const std::uint64_t size = source.size(error);
    if (error) return {};
    return read_whole_file(source, size, error);
}

std::string read_whole_file(const file& source, std::uint64_t size, boost::system::error_code& error) {
    error.clear();
    std::string text;
    try {
        text.resize(size);
    } catch (const std::bad_alloc&) {
        error = out_of_memory_error();
        return {};
    }
    // A read may deliver fewer bytes than asked; keep reading until the
    // whole size has arrived. A file that shrank meanwhile is an error.
    std::uint64_t received = 0;
    while (received < size) {
        // Asks only for what is missing: if 60 of 100 bytes have arrived, the next read requests
        // 40 and stores them from position 60.
        const ssize_t count = ::read(source.descriptor(), &text[received], size - received);
        // A signal interrupted the call before any byte arrived, so the same read is repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A count of 0 is the end of the file and does not set errno, so that case needs an
            // error code of its own.
            error = count < 0 ? last_system_error() : make_error_code(boost::system::errc::io_error);
            return {};
        }
        received += static_cast<std::uint64_t>(count);
    }
    return text;
}

boost::system::error_code write_all(int descriptor, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const char*>(data);
    // A size of zero skips the loop and succeeds without a system call.
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return last_system_error();
        // A regular file or pipe never takes zero bytes of a non-empty write
        // without an error; should one, report it rather than spin.
        if (written == 0) return make_error_code(boost::system::errc::io_error);
        // A short write moves the start forward and the next pass sends the rest. On an error,
        // bytes written by earlier passes stay written.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace kel::sys
