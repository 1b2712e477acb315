/*
 * Turns a signal and its si_code into the text of an error dump by finding their row in a constant
 * table. Most rows hold a finished text. The two access-violation rows instead lead to a
 * description built from the saved registers, unless the address lies so near the stack pointer
 * that the fault counts as a stack overflow. The result points either to a string literal or into
 * the caller's buffer, so that buffer must live as long as the text is used.
 */
#include "core/sys/fault_description.hpp"

#include "core/sys/fixed_text.hpp"

#include <cstdint>

#include <ucontext.h>

namespace kel {
namespace sys {
namespace {

constexpr const char* unknown_fault = "SEH UNKNOWN EXCEPTION.";
// Stands in when there is nothing to format: no buffer, no context, or a processor other than
// x86-64.
constexpr const char* access_violation =
    "The thread tried to read from or write to a virtual address for which it does not have the appropriate "
    "access.";
// Has no row in the table, because the signal and code are those of an ordinary access violation;
// only the distance to the stack pointer tells the two apart.
constexpr const char* stack_overflow = "The thread used up its stack.";
constexpr const char* page_not_loaded =
    "The thread tried to access a page that was not present, and the system was unable to load the page. For "
    "example, this exception might occur if a network connection is lost while running a program over the "
    "network.";
constexpr const char* invalid_instruction = "The thread tried to execute an invalid instruction.";
constexpr const char* privileged_instruction =
    "The thread tried to execute an instruction whose operation is not allowed in the current machine mode.";

// Both numbers are needed to find a row, since si_code values are reused between signals:
// SEGV_MAPERR, FPE_INTDIV and ILL_ILLOPC are all 1.
struct fault_text {
    int signal;
    int code;
    const char* text;  // null: an access violation, described from the context
};

// A pair without a row falls through to unknown_fault. A new row with a null text would be treated
// as an access violation.
constexpr fault_text fault_texts[] = {
    {SIGSEGV, SEGV_MAPERR, nullptr},
    {SIGSEGV, SEGV_ACCERR, nullptr},
    {SIGBUS, BUS_ADRALN,
     "The thread tried to read or write data that is misaligned on hardware that does not provide alignment. "
     "For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and "
     "so on."},
    {SIGBUS, BUS_ADRERR, page_not_loaded},
    {SIGBUS, BUS_OBJERR, page_not_loaded},
    {SIGILL, ILL_ILLOPC, invalid_instruction},
    {SIGILL, ILL_ILLOPN, invalid_instruction},
    {SIGILL, ILL_ILLADR, invalid_instruction},
    {SIGILL, ILL_ILLTRP, invalid_instruction},
    {SIGILL, ILL_COPROC, invalid_instruction},
    {SIGILL, ILL_PRVOPC, privileged_instruction},
    {SIGILL, ILL_PRVREG, privileged_instruction},
    {SIGFPE, FPE_INTDIV, "The thread tried to divide an integer value by an integer divisor of zero."},
    {SIGFPE, FPE_INTOVF, "The result of an integer operation caused a carry out of the most significant bit of the result."},
    {SIGFPE, FPE_FLTDIV, "The thread tried to divide a floating-point value by a floating-point divisor of zero."},
    {SIGFPE, FPE_FLTOVF,
     "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
    {SIGFPE, FPE_FLTUND,
     "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
    {SIGFPE, FPE_FLTRES, "The result of a floating-point operation cannot be represented exactly as a decimal fraction."},
    {SIGFPE, FPE_FLTINV, "This exception represents any floating-point exception not included in this list."},
    {SIGFPE, FPE_FLTSUB,
     "The thread tried to access an array element that is out of bounds and the underlying hardware supports "
     "bounds checking."},
};

#if defined(__x86_64__)

// The page-fault error code's bits for a write and for an instruction fetch
// (a fault of the no-execute protection).
constexpr std::uint64_t page_fault_write = 0x2;
constexpr std::uint64_t page_fault_fetch = 0x10;
// A fault this close to the stack pointer is the stack's guard page.
constexpr std::uint64_t stack_overflow_distance = 64 * 1024;

// The fetch bit is tested first, so it wins over the write bit. Code 0x14 contains 0x10 and gives
// Dep, 0x6 contains 0x2 and gives Write, and 0x4 has neither and gives Read.
const char* access_kind(std::uint64_t error_code) noexcept {
    if (error_code & page_fault_fetch) return "Dep";
    return error_code & page_fault_write ? "Write" : "Read";
}

// The description keeps the established form of this text, with the
// register names of 32-bit x86; the values are the full 64-bit registers,
// printed with at least eight digits.
struct named_register {
    const char* name;
    // Position in the context's gregs array.
    int index;
};
// The order here is the order of the printed line. The instruction pointer is missing because the
// first line already shows it.
constexpr named_register dumped_registers[] = {
    {"eax", REG_RAX}, {"ebx", REG_RBX}, {"ecx", REG_RCX}, {"edx", REG_RDX},
    {"esi", REG_RSI}, {"edi", REG_RDI}, {"esp", REG_RSP}, {"ebp", REG_RBP},
};
// A minimum, not a fixed width: 0xa is printed as 0000000a, while 0x7ffd00000000 keeps its twelve
// digits.
constexpr unsigned min_hex_digits = 8;

// Expects a non-null buffer with room for at least one character; describe_fault checks this
// before the call.
const char* describe_access_violation(const siginfo_t& info, const ucontext_t& context, char* buffer,
                                      std::size_t size) noexcept {
    const greg_t* registers = context.uc_mcontext.gregs;
    // greg_t is signed. The cast keeps the bits and makes the address comparison and the hex
    // output unsigned.
    const auto value = [registers](int index) { return static_cast<std::uint64_t>(registers[index]); };
    const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
    const std::uint64_t stack = value(REG_RSP);
    // The distance is added on both sides rather than subtracted, so a small value cannot wrap
    // below zero. With the stack pointer at 0x7ffd00001000, address 0x7ffd00000ff8 is 8 bytes away
    // and counts as an overflow; address 0 plus 0x10000 stays far below it and is described as an
    // access violation.
    if (address + stack_overflow_distance >= stack && address <= stack + stack_overflow_distance) return stack_overflow;

    fixed_text text(buffer, size);
    text.append(access_kind(value(REG_ERR)))
        .append(" access violation at address 0x")
        .append_hex(address, min_hex_digits)
        .append(" (eip = 0x")
        .append_hex(value(REG_RIP), min_hex_digits)
        .append(")\n");
    // Empty for the first register, so the bars stand only between entries.
    const char* separator = "";
    for (const named_register& r : dumped_registers) {
        text.append(separator).append(r.name).append(" = 0x").append_hex(value(r.index), min_hex_digits);
        separator = " | ";
    }
    return buffer;
}

#else

// The error-code bits and register names above belong to x86, so here the context is not read and
// a stack overflow gets the same text as other access violations.
const char* describe_access_violation(const siginfo_t&, const ucontext_t&, char*, std::size_t) noexcept {
    return access_violation;
}

#endif

}  // namespace

const char* describe_fault(int signal, const siginfo_t& info, const void* context, char* buffer,
                           std::size_t size) noexcept {
    for (const fault_text& entry : fault_texts) {
        if (entry.signal != signal || entry.code != info.si_code) continue;
        if (entry.text != nullptr) return entry.text;
        // Checked only for access violations; the fixed texts above are returned even when buffer
        // and context are null.
        if (buffer == nullptr || size == 0 || context == nullptr) return access_violation;
        return describe_access_violation(info, *static_cast<const ucontext_t*>(context), buffer, size);
    }
    return unknown_fault;
}

}  // namespace sys
}  // namespace kel
