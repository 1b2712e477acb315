/*
 * Turns a run-time type name into its readable form with the C++ ABI's demangler and falls back to
 * the given text.
 */
#include "core/sys/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kel::sys {

std::string readable_type_name(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with free, not
    // delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                                &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace kel::sys
