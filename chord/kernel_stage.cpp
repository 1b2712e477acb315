#include "chord/kernel_stage.hpp"

#include "core/log/log.hpp"

namespace kel::chord {

chord_message batch_failure(const boost::system::error_code& error) {
    log::log(log::log_level::error,
             boost::format("could not process batch request in the kernel: %s") % error.message());
    return make_error_message(error);
}

}  // namespace kel::chord
