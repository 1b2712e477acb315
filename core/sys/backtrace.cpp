/*
 * Wraps the C library's stack capture and symbol lookup. Capturing only stores addresses; naming
 * them is a separate step that allocates memory, so the two can run at different times.
 */
#include "core/sys/backtrace.hpp"

#include "core/sys/fixed_text.hpp"

#include <cstdlib>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace kel {
namespace sys {

std::uint16_t capture_backtrace(void** frames, std::uint16_t max_count) noexcept {
    if (frames == nullptr || max_count == 0) return 0;
    const int count = backtrace(frames, max_count);
    // The count never exceeds max_count, so it fits in 16 bits.
    return count > 0 ? static_cast<std::uint16_t>(count) : 0;
}

void prepare_backtrace() noexcept {
    void* frame = nullptr;
    // The captured frame is discarded; only the loading matters.
    capture_backtrace(&frame, 1);
}

bool symbol_name(const void* address, char* buffer, std::size_t size) noexcept {
    fixed_text name(buffer, size);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr || *info.dli_sname == '\0') return false;
    // Demangling allocates; a fault handler accepts that risk for readable
    // names (it runs under a time limit, so a damaged heap cannot hang it).
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that are not mangled, such as main, fail to demangle and are used as they are.
    name.append(status == 0 && demangled != nullptr ? demangled : info.dli_sname);
    std::free(demangled);
    return true;
}

boost::system::error_code resolve_backtrace_symbols(void* const* frames, std::size_t count,
                                                    std::vector<std::string>& names) {
    if (frames == nullptr) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    // Sized only after the null check, so a rejected call leaves names alone.
    names.assign(count, std::string());
    char buffer[2001];
    for (std::size_t i = 0; i < count; ++i) {
        if (symbol_name(frames[i], buffer, sizeof buffer)) names[i] = buffer;
    }
    return {};
}

}  // namespace sys
}  // namespace kel
