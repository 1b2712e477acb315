// Capture of the calling thread's stack and the names of its frames.
//
// Names come from the dynamic symbol table (dladdr), so programs link with
// -rdynamic to have their own functions named; functions with internal
// linkage stay unnamed.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel {
namespace sys {

// Stores the return addresses of the calling thread's stack, innermost first
// and none skipped, at most max_count of them; returns how many were stored.
// Safe in a signal handler once prepare_backtrace has run.
std::uint16_t capture_backtrace(void** frames, std::uint16_t max_count) noexcept;

// Loads what the first capture would load (the unwinder is a shared library),
// since loading a library is not safe inside a signal handler.
void prepare_backtrace() noexcept;

// Writes the demangled name of the symbol that contains address into buffer
// (cut to size - 1 characters). Returns false, with an empty buffer, when
// the address has no symbol.
// REQUIRES: size > 0.
bool symbol_name(const void* address, char* buffer, std::size_t size) noexcept;

// One name per frame in names, an empty one where the lookup fails.
// Returns invalid_argument when frames is null, leaving names unchanged.
boost::system::error_code resolve_backtrace_symbols(void* const* frames, std::size_t count,
                                                    std::vector<std::string>& names);

}  // namespace sys
}  // namespace kel
