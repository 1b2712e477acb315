#include "core/sys/terminate_handler.hpp"

#include "core/log/log.hpp"

#include <cstdlib>
#include <exception>

namespace kel {
namespace sys {

void install_terminate_handlers() noexcept { std::set_terminate(on_terminate); }

void on_terminate() noexcept {
    try {
        log::log(log::log_level::panic, boost::format("terminate handler called"));
        log::flush();
    } catch (...) {
        // Nothing more can be done on the way out.
    }
    std::abort();
}

}  // namespace sys
}  // namespace kel
