// The error dump file: one plain-text block per processor fault, appended to
// the dump path, framed by "\n-- BEGIN KELDARAN ERROR DUMP --\n" and
// "\n-- END KELDARAN ERROR DUMP --\n". It holds the time and process, the
// versions of the program and its libraries, memory and operating system,
// the fault's description and a symbolised back-trace.
//
// Everything here except prepare runs inside the fault handler: it allocates
// nothing (but for demangling names) and writes with raw write calls whose
// failures are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {
namespace sys {
namespace error_dump {

// Takes what a dump needs but cannot get inside a signal handler (the
// operating-system description, the unwinder). Call before the first dump.
void prepare();

void write_begin_banner(int fd) noexcept;
void write_process_info(int fd) noexcept;
void write_version_info(int fd) noexcept;
// Memory lines (left out when the memory status cannot be read), then the
// operating-system line.
void write_system_info(int fd) noexcept;
void write_text(int fd, const char* text) noexcept;
// names holds name_count names for the first frames; frames without one, or
// with an empty one, are written as "(symbol missing)".
void write_backtrace(int fd, void* const* frames, std::size_t count, const char* const* names,
                     std::size_t name_count) noexcept;
void write_backtrace_frame(int fd, std::uintptr_t address, const char* name) noexcept;
void write_end_banner(int fd) noexcept;

// One complete dump with the calling thread's back-trace.
void write_dump(int fd, const char* description) noexcept;

// Opens the dump file for appending (created with mode 0600, never through a
// symbolic link). Returns the descriptor, or -1.
int open_dump_file(const char* path) noexcept;

// Appends one dump to the file at path; nothing when path is empty or the
// file cannot be opened.
void append_dump(const char* path, const char* description) noexcept;

}  // namespace error_dump
}  // namespace sys
}  // namespace kel
