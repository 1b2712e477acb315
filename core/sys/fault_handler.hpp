// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) end the program with one
// error dump.
//
// init_error_handling installs a handler for the four signals that runs on
// the faulting thread's alternate signal stack, appends one dump to the dump
// path, restores the signal's default action and raises it again, so that
// the process ends with the signal (and a core file where enabled). A fault
// does not continue as an exception: after it the thread's state cannot be
// trusted. Threads that run guarded code hold a seh_translator_guard, which
// gives them the alternate stack that a stack overflow needs.
//
// The client library, which must not change the process's signal handling,
// does not call init_error_handling.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <stdexcept>

namespace kel {
namespace sys {

// The exception type that code catches for a processor fault. On this
// platform a fault ends the process instead, so nothing throws it.
class seh_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// First call: stores dump_path (empty turns dumps off), installs the fault
// handlers and gives the calling thread its alternate stack; then checks
// that the dump file can be written, creating its missing directories, and
// returns that check's error, the handlers staying installed either way.
// Later calls change nothing and return success. Takes the error-handling
// lock.
boost::system::error_code init_error_handling(const boost::filesystem::path& dump_path);

// Puts the default actions of the fault signals back and clears the dump
// path. Takes the error-handling lock.
void uninit_error_handling() noexcept;

// Appends one dump for a fault of the calling thread under the error-handling
// lock, so that dumps of threads that fault together follow one another. A
// fault while this thread is already writing a dump skips the second dump
// rather than wait for the lock it holds. Async-signal-safe.
void write_fault_dump(const char* description) noexcept;

// Scope object of guarded code. Gives its thread an alternate signal stack
// the first time (kept until the thread ends); otherwise costs a
// thread-local read.
class seh_translator_guard {
public:
    seh_translator_guard() noexcept;
    seh_translator_guard(const seh_translator_guard&) = delete;
    seh_translator_guard& operator=(const seh_translator_guard&) = delete;
};

}  // namespace sys
}  // namespace kel
