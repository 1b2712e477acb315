// The readable description of a processor fault, chosen from the signal and
// its si_code. Async-signal-safe.
#pragma once

#include <csignal>
#include <cstddef>

namespace kel {
namespace sys {

// Returns one of the fixed fault texts, or, for an access violation, buffer
// filled with the kind of access, the address, the instruction pointer and a
// second line of registers (cut to size - 1 characters). context is the
// ucontext_t that the kernel hands the handler; with a null buffer or
// context an access violation gets its fixed text.
const char* describe_fault(int signal, const siginfo_t& info, const void* context, char* buffer,
                           std::size_t size) noexcept;

}  // namespace sys
}  // namespace kel
