/*
 * Writes an error report to a file descriptor, from process and version details through memory use
 * and the error context to the backtrace. prepare has to run first: it stores the operating
 * system's description in os_text and readies the backtrace code, so that a later dump finds both
 * done. append_dump opens the file and hands its descriptor to write_dump, which calls the section
 * writers in the order of the report. Lines with numbers are put together in a fixed_text over a
 * stack buffer and written before the next one begins.
 */
#include "core/sys/error_dump.hpp"

#include "core/raw_file.hpp"
#include "core/sys/backtrace.hpp"
#include "core/sys/clock.hpp"
#include "core/sys/fixed_text.hpp"
#include "core/sys/system_info.hpp"
#include "core/version.hpp"

#include <boost/version.hpp>
#include <oneapi/tbb/version.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace error_dump {
namespace {

constexpr std::size_t process_line_size = 256;
constexpr std::size_t version_line_size = 200;
constexpr std::size_t memory_line_size = 100;
constexpr std::size_t frame_line_size = 50;
constexpr std::size_t max_frames = 63;
constexpr std::size_t max_symbol_size = 512;  // the names live on the signal stack

// Written once by prepare, before any fault handler can read it.
char os_text[512];

// "7.5" for the interface version 7005.
void append_interface_version(fixed_text& text, std::uint64_t version) noexcept {
    // The minor part is not padded: 7005 gives 7 and 5, while 12050 gives "12.50".
    text.append_decimal(version / 1000).append(".").append_decimal(version % 1000);
}

void write_memory_line(int fd, const char* label, const usage& pair) noexcept {
    char buffer[memory_line_size];
    fixed_text line(buffer, sizeof buffer);
    line.append(label).append_decimal(pair.used).append("/").append_decimal(pair.total).append("\n");
    line.write_to(fd);
}

}  // namespace

// Builds a std::string, which may allocate, so this belongs in normal start-up and not in a fault
// handler. Until it has run, os_text is all zeros and the dump shows an empty system description.
void prepare() {
    const std::string description = os_description();
    fixed_text(os_text, sizeof os_text).append(description.c_str());
    prepare_backtrace();
}

void write_begin_banner(int fd) noexcept { write_text(fd, "\n-- BEGIN KELDARAN ERROR DUMP --\n"); }

void write_end_banner(int fd) noexcept { write_text(fd, "\n-- END KELDARAN ERROR DUMP --\n"); }

// The length comes from strlen, so the text must be non-null and terminated; this also holds for
// the description given to write_dump.
void write_text(int fd, const char* text) noexcept { write_all(fd, text, std::strlen(text)); }

void write_process_info(int fd) noexcept {
    char buffer[process_line_size];
    fixed_text line(buffer, sizeof buffer);
    line.append("The error occurred on ");
    line.append_time(utc_now() / 10);
    line.append(" in the process id ").append_decimal(static_cast<std::uint64_t>(getpid())).append("\n");
    line.write_to(fd);
}

void write_version_info(int fd) noexcept {
    char buffer[version_line_size];
    {
        // The lines share one buffer, each through a fixed_text of its own scope, so a line has to
        // be written out before the next block starts over.
        fixed_text line(buffer, sizeof buffer);
        line.append("keldaran version ").append(version_text).append(" build ").append(build_identifier).append("\n");
        line.write_to(fd);
    }
    {
        fixed_text line(buffer, sizeof buffer);
        // BOOST_VERSION packs three numbers: 107400 gives 107400 / 100000 = 1, 1074 % 1000 = 74
        // and 107400 % 100 = 0, printed as 1.74.0.
        line.append("Boost libraries version ")
            .append_decimal(BOOST_VERSION / 100000)
            .append(".")
            .append_decimal(BOOST_VERSION / 100 % 1000)
            .append(".")
            .append_decimal(BOOST_VERSION % 100)
            .append("\n");
        line.write_to(fd);
    }
    {
        // oneTBB keeps compatibility within its interface's major version.
        fixed_text line(buffer, sizeof buffer);
        line.append("Intel tbb ")
            .append_decimal(TBB_VERSION_MAJOR)
            .append(".")
            .append_decimal(TBB_VERSION_MINOR)
            .append(" - interface ");
        append_interface_version(line, TBB_INTERFACE_VERSION);
        line.append(" - ").append_decimal(TBB_INTERFACE_VERSION_MAJOR).append(".0 compatible - runtime interface ");
        // The macros are fixed by the headers at compile time, while this call asks the loaded
        // library, so the two interface numbers can differ.
        append_interface_version(line, static_cast<std::uint64_t>(TBB_runtime_interface_version()));
        line.append("\n");
        line.write_to(fd);
    }
}

void write_system_info(int fd) noexcept {
    memory_usage memory;
    // A false error code means success. When the query fails, both memory lines are left out and
    // the report goes on with the operating system.
    if (!get_memory_usage(memory)) {
        write_memory_line(fd, "Virtual memory: ", memory.vm);
        write_memory_line(fd, "Physical memory: ", memory.physmem);
    }
    write_text(fd, "Operating system: ");
    write_text(fd, os_text);
    write_text(fd, "\n");
}

// The fixed prefix takes 20 characters and a 64-bit address at most 16 hex digits, so the line
// fits its 50 bytes. The name is written separately and may therefore be longer than that buffer.
void write_backtrace_frame(int fd, std::uintptr_t address, const char* name) noexcept {
    char buffer[frame_line_size];
    fixed_text line(buffer, sizeof buffer);
    line.append(" + from address - 0x").append_hex(address, 16);
    line.write_to(fd);
    if (name == nullptr || *name == '\0') {
        write_text(fd, " - (symbol missing)\n");
        return;
    }
    write_text(fd, " - ");
    write_text(fd, name);
    write_text(fd, "\n");
}

void write_backtrace(int fd, void* const* frames, std::size_t count, const char* const* names,
                     std::size_t name_count) noexcept {
    if (count == 0) {
        write_text(fd, "\nNo backtrace available.\n");
        return;
    }
    write_text(fd, "\nBacktrace:\n");
    for (std::size_t i = 0; i < count; ++i) {
        // Frames beyond name_count get a null name and are reported with a missing symbol, so a
        // shorter name list is never read past its end.
        write_backtrace_frame(fd, reinterpret_cast<std::uintptr_t>(frames[i]), i < name_count ? names[i] : nullptr);
    }
}

void write_dump(int fd, const char* description) noexcept {
    write_begin_banner(fd);
    write_process_info(fd);
    write_version_info(fd);
    write_system_info(fd);
    write_text(fd, "\nError context:\n");
    write_text(fd, description);
    write_text(fd, "\n");

    void* frames[max_frames];
    const std::size_t count = capture_backtrace(frames, max_frames);
    // 63 names of 512 bytes take 32256 bytes of stack, besides the two pointer arrays. Raising
    // either constant raises what the signal stack must hold.
    char symbols[max_frames][max_symbol_size];
    const char* names[max_frames];
    for (std::size_t i = 0; i < count; ++i) {
        symbol_name(frames[i], symbols[i], max_symbol_size);
        names[i] = symbols[i];
    }
    write_backtrace(fd, frames, count, names, count);
    write_end_banner(fd);
}

int open_dump_file(const char* path) noexcept {
    // O_APPEND keeps earlier dumps in the file, and O_NOFOLLOW makes the open fail when the last
    // part of the path is a symbolic link. The mode limits a newly created file to its owner and
    // does not change an existing one.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void append_dump(const char* path, const char* description) noexcept {
    // A null or empty path means that no dump is written. A failed open is dropped silently too,
    // as the caller gets no result.
    if (path == nullptr || *path == '\0') return;
    const int fd = open_dump_file(path);
    if (fd < 0) return;
    write_dump(fd, description);
    close(fd);
}

}  // namespace error_dump
}  // namespace sys
}  // namespace kel
