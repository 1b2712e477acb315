// Raises one processor fault, named by its first argument, with error
// handling set up for the dump path of its second argument. The fault tests
// run it as a child process; it ends with the fault's signal.
#include "core/sys/fault_handler.hpp"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace fault_child {

// The faults are undefined behaviour on purpose: the sanitizers must let
// the processor raise them.
#define KEL_RAW_FAULT __attribute__((noinline, no_sanitize("undefined")))

// Volatile parameters keep the compiler from seeing the fault coming.
KEL_RAW_FAULT void write_through_null_pointer(int* volatile target) { *target = 1; }

KEL_RAW_FAULT int divide_by_zero(volatile int dividend, volatile int divisor) { return dividend / divisor; }

// Unconditional, so that the compiler does not move the trap into a cold
// part of the function that has no exported name.
KEL_RAW_FAULT void execute_illegal_instruction() { __builtin_trap(); }

volatile bool keep_recursing = true;

KEL_RAW_FAULT std::uint64_t recurse_past_stack_end(std::uint64_t depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!keep_recursing) return depth;
    return recurse_past_stack_end(depth + 1) + static_cast<std::uint64_t>(frame[0]);
}

// A description that cannot be read faults inside the dump writer.
void fault_while_writing_dump() {
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (unreadable != MAP_FAILED) write_fault_dump(static_cast<const char*>(unreadable));
}

#undef KEL_RAW_FAULT

}  // namespace fault_child
}  // namespace sys
}  // namespace kel

int main(int argc, char** argv) {
    using namespace kel::sys::fault_child;
    if (argc != 3) return 2;
    kel::sys::init_error_handling(argv[2]);
    const kel::sys::seh_translator_guard guard;
    const char* fault = argv[1];
    if (std::strcmp(fault, "null-pointer") == 0) write_through_null_pointer(nullptr);
    if (std::strcmp(fault, "divide-by-zero") == 0) divide_by_zero(1, 0);
    if (std::strcmp(fault, "illegal-instruction") == 0) execute_illegal_instruction();
    if (std::strcmp(fault, "stack-overflow") == 0) recurse_past_stack_end(0);
    if (std::strcmp(fault, "fault-in-dump") == 0) fault_while_writing_dump();
    return 1;  // no fault happened
}
