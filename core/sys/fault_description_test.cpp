/*
 * Feeds describe_fault hand-made siginfo_t and ucontext_t values, so that no real fault is needed.
 * The first tests cover table rows, pairs without a row, and an access violation without a
 * context. The x86-64 tests set chosen registers and check the formatted text, its cutting to the
 * buffer and the choice between access violation and stack overflow.
 */
#include "core/sys/fault_description.hpp"

#include <gtest/gtest.h>

#include <string>

#include <ucontext.h>

namespace kel {
namespace sys {
namespace {

// Leaves si_signo at zero, since describe_fault takes the signal as its own argument.
siginfo_t fault_info(int code, void* address = nullptr) {
    siginfo_t info{};
    info.si_code = code;
    info.si_addr = address;
    return info;
}

TEST(describe_fault, fixed_texts_by_signal_and_code) {
    struct fault_case {
        int signal;
        int code;
        const char* text;
    };
    // The last three pairs have no row. The SIGTRAP case uses code 1, which other signals do have,
    // so a lookup by code alone would fail here.
    const fault_case cases[] = {
        {SIGFPE, FPE_INTDIV, "The thread tried to divide an integer value by an integer divisor of zero."},
        {SIGFPE, FPE_FLTDIV, "The thread tried to divide a floating-point value by a floating-point divisor of zero."},
        {SIGFPE, FPE_FLTINV, "This exception represents any floating-point exception not included in this list."},
        {SIGILL, ILL_ILLOPN, "The thread tried to execute an invalid instruction."},
        {SIGILL, ILL_PRVOPC,
         "The thread tried to execute an instruction whose operation is not allowed in the current machine mode."},
        {SIGBUS, BUS_ADRALN,
         "The thread tried to read or write data that is misaligned on hardware that does not provide alignment. For "
         "example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on."},
        {SIGBUS, BUS_OBJERR,
         "The thread tried to access a page that was not present, and the system was unable to load the page. For "
         "example, this exception might occur if a network connection is lost while running a program over the "
         "network."},
        // Sent by kill, not raised by the processor.
        {SIGSEGV, SI_USER, "SEH UNKNOWN EXCEPTION."},
        {SIGFPE, SI_USER, "SEH UNKNOWN EXCEPTION."},
        {SIGTRAP, 1, "SEH UNKNOWN EXCEPTION."},
    };
    char buffer[1024];
    for (const fault_case& c : cases) {
        // The null context shows that the fixed texts do not depend on one.
        EXPECT_STREQ(describe_fault(c.signal, fault_info(c.code), nullptr, buffer, sizeof buffer), c.text)
            << "signal " << c.signal << " code " << c.code;
    }
}

TEST(describe_fault, access_violation_without_context_has_the_fixed_text) {
    char buffer[1024];
    // The buffer is usable, so the missing context alone must bring about the fixed text.
    EXPECT_STREQ(describe_fault(SIGSEGV, fault_info(SEGV_MAPERR), nullptr, buffer, sizeof buffer),
                 "The thread tried to read from or write to a virtual address for which it does not have the "
                 "appropriate access.");
}

#if defined(__x86_64__)

// error_code decides the kind of access and stack_pointer whether the fault counts as a stack
// overflow. The registers not set here stay zero and are printed as zeros.
ucontext_t fault_context(long long error_code, long long stack_pointer) {
    ucontext_t context{};
    greg_t* registers = context.uc_mcontext.gregs;
    registers[REG_ERR] = error_code;
    registers[REG_RIP] = 0x401000;
    // The first and last registers of the printed line get different values, so a mix-up in the
    // order would show.
    registers[REG_RAX] = 0xa;
    registers[REG_RBP] = 0xb;
    registers[REG_RSP] = stack_pointer;
    return context;
}

TEST(describe_fault, access_violation_names_kind_address_and_registers) {
    struct access_case {
        long long error_code;
        const char* kind;
    };
    // 0x4 has neither the write nor the fetch bit, 0x6 has the write bit 0x2, and 0x14 has the
    // fetch bit 0x10.
    const access_case cases[] = {{0x4, "Read"}, {0x6, "Write"}, {0x14, "Dep"}};
    for (const access_case& c : cases) {
        // The stack pointer must be more than 64 KiB from the null fault address, or the stack
        // overflow text would come back. Its twelve digits also show that values longer than eight
        // digits are not cut.
        const ucontext_t context = fault_context(c.error_code, 0x7ffd00000000);
        char buffer[1024];
        const std::string text = describe_fault(SIGSEGV, fault_info(SEGV_ACCERR, nullptr), &context, buffer, sizeof buffer);
        EXPECT_EQ(text, std::string(c.kind) +
                            " access violation at address 0x00000000 (eip = 0x00401000)\n"
                            "eax = 0x0000000a | ebx = 0x00000000 | ecx = 0x00000000 | edx = 0x00000000 | "
                            "esi = 0x00000000 | edi = 0x00000000 | esp = 0x7ffd00000000 | ebp = 0x0000000b");
    }
}

TEST(describe_fault, access_violation_is_cut_to_the_buffer) {
    const ucontext_t context = fault_context(0x6, 0x7ffd00000000);
    // Room for 19 characters and the terminator, which ends the text inside the word "violation".
    char buffer[20];
    EXPECT_STREQ(describe_fault(SIGSEGV, fault_info(SEGV_MAPERR), &context, buffer, sizeof buffer),
                 "Write access violat");
}

TEST(describe_fault, fault_next_to_the_stack_pointer_is_a_stack_overflow) {
    // The fault address below is 8 bytes under this stack pointer. The same write error code far
    // from the stack would give "Write access violation".
    const ucontext_t context = fault_context(0x6, 0x7ffd00001000);
    char buffer[1024];
    EXPECT_STREQ(describe_fault(SIGSEGV, fault_info(SEGV_MAPERR, reinterpret_cast<void*>(0x7ffd00000ff8)), &context,
                                buffer, sizeof buffer),
                 "The thread used up its stack.");
}

#endif

}  // namespace
}  // namespace sys
}  // namespace kel
