/*
 * Installs the fault, terminate and broken-pipe handling in turn and hands the dump path's error
 * back at the end.
 */
#include "core/sys/process_handlers.hpp"

#include "core/log/log.hpp"
#include "core/sys/fault_handler.hpp"
#include "core/sys/signals.hpp"
#include "core/sys/terminate_handler.hpp"

namespace kel {
namespace sys {

boost::system::error_code install_process_handlers(const boost::filesystem::path& dump_path) {
    const auto error = init_error_handling(dump_path);
    // Returning early here would leave the terminate handler and the SIGPIPE setting out.
    if (error) {
        log::log(log::log_level::warning, boost::format("cannot write the error dump file \"%1%\": %2%") %
                                              log::escape(dump_path.string()) % error.message());
    }
    install_terminate_handlers();
    ignore_broken_pipe();
    return error;
}

}  // namespace sys
}  // namespace kel
