#include "core/sys/fault_handler.hpp"

#include "core/log/path_check.hpp"
#include "core/sys/error_dump.hpp"
#include "core/sys/fault_description.hpp"

#include <oneapi/tbb/spin_mutex.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t alternate_stack_size = 256 * 1024;
// A dump that has not finished by then is stuck (for example on a heap lock
// that the faulting code held); SIGALRM's default action then ends the
// process instead of leaving it hanging.
constexpr std::chrono::seconds dump_time_limit(10);
constexpr std::size_t description_size = 1024;

// Guards installed, dump_path and the writing of each dump.
tbb::spin_mutex error_handling_lock;
bool installed = false;
char dump_path[PATH_MAX];

// Set while this thread writes a dump.
thread_local bool writing_dump = false;

void set_action(int signal, void (*handler)(int, siginfo_t*, void*)) noexcept {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (handler == nullptr) {
        action.sa_handler = SIG_DFL;
    } else {
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    }
    sigaction(signal, &action, nullptr);
}

void on_fault(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    char buffer[description_size];
    write_fault_dump(describe_fault(signal, *info, context, buffer, sizeof buffer));
    // The signal stays blocked until the handler returns; it is then
    // delivered again with its default action and ends the process.
    set_action(signal, nullptr);
    raise(signal);
    errno = saved_errno;
}

// The thread's own alternate stack, released when the thread ends.
struct alternate_stack {
    void* memory = nullptr;

    ~alternate_stack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, alternate_stack_size);
    }
};
thread_local alternate_stack thread_stack;

void give_thread_alternate_stack() noexcept {
    if (thread_stack.memory != nullptr) return;
    // Keep a stack that someone else (a sanitizer runtime) already set up.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* memory = mmap(nullptr, alternate_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = alternate_stack_size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, alternate_stack_size);
        return;
    }
    thread_stack.memory = memory;
}

}  // namespace

boost::system::error_code init_error_handling(const boost::filesystem::path& path) {
    try {
        {
            tbb::spin_mutex::scoped_lock lock(error_handling_lock);
            if (installed) return {};
            if (path.native().size() >= sizeof dump_path) {
                return boost::system::errc::make_error_code(boost::system::errc::filename_too_long);
            }
            error_dump::prepare();
            std::memcpy(dump_path, path.c_str(), path.native().size() + 1);
            give_thread_alternate_stack();
            for (int signal : fault_signals) set_action(signal, on_fault);
            installed = true;
        }
        // Missing directories are created now: the moment of a dump is too
        // late for anything but writing.
        return path.empty() ? boost::system::error_code() : check_file_writable(path, true);
    } catch (...) {
        return boost::system::errc::make_error_code(boost::system::errc::interrupted);
    }
}

void uninit_error_handling() noexcept {
    tbb::spin_mutex::scoped_lock lock(error_handling_lock);
    if (!installed) return;
    for (int signal : fault_signals) set_action(signal, nullptr);
    dump_path[0] = '\0';
    installed = false;
}

void write_fault_dump(const char* description) noexcept {
    if (writing_dump) return;
    writing_dump = true;
    alarm(static_cast<unsigned>(dump_time_limit.count()));
    {
        tbb::spin_mutex::scoped_lock lock(error_handling_lock);
        error_dump::append_dump(dump_path, description);
    }
    alarm(0);
    writing_dump = false;
}

seh_translator_guard::seh_translator_guard() noexcept { give_thread_alternate_stack(); }

}  // namespace sys
}  // namespace kel
