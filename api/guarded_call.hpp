// Every exported function runs its work through guarded_call, so that no
// exception crosses the C boundary: running out of memory gives status 3,
// anything else is logged at panic level and gives status 2.
#pragma once

#include "core/log/log.hpp"
#include "core/status_text.hpp"

#include <new>

namespace kel::api {

// `work` returns a status; the guard answers it, or 3 or 2 when it throws.
template <typename Work>
int guarded_call(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return status_out_of_memory;
    } catch (...) {
        try {
            log::log(log::log_level::panic, boost::format("unhandled exception"));
        } catch (...) {
        }
        return status_internal_error;
    }
}

}  // namespace kel::api
