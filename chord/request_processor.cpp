/*
 * Turns an exception caught during message processing into a logged error reply, for both the
 * receiving thread and the lookup threads.
 */
#include "chord/request_processor.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"

namespace kel::chord {

using log::log_level;

namespace {

// Logging must not turn the answer to a failure into another failure.
void log_failure(log_level level, const char* text, const std::exception& failure) noexcept {
    try {
        // Formatting can allocate and so throw again when memory is short; escaping this noexcept
        // function would call std::terminate.
        log::log(level, boost::format(text) % failure.what());
    } catch (...) {
    }
}

}  // namespace

chord_message answer_out_of_memory(const std::bad_alloc& failure) noexcept {
    log_failure(log_level::panic, "memory allocation failed while processing a request: %s", failure);
    return make_error_message(out_of_memory_error());
}

// Callers must catch std::bad_alloc first: it derives from std::exception and would otherwise be
// answered here as an internal error.
chord_message answer_exception(const std::exception& failure) noexcept {
    log_failure(log_level::error, "an error occurred while processing a request: %s", failure);
    return make_error_message(make_error_code(chord_error::internal_error));
}

}  // namespace kel::chord
