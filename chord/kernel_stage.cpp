#include "chord/kernel_stage.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"

namespace kel::chord {

chord_message batch_failure(const boost::system::error_code& error) {
    log::log(log::log_level::error,
             boost::format("could not process batch request in the kernel: %s") % error.message());
    return make_error_message(error);
}

chord_message batch_replication_out_of_memory() {
    log::log(log::log_level::error, boost::format("out of memory while replicating batch request"));
    return make_error_message(out_of_memory_error());
}

chord_message batch_replication_failure(const boost::system::error_code& error) {
    log::log(log::log_level::error,
             boost::format("could not marshal replicated batch request: %s") % error.message());
    return make_error_message(error);
}

chord_message refusal_while_stopping() {
    log::log(log::log_level::debug, boost::format("write refused: the node is stopping"));
    // The write was not run: the requester may try again, through the ring
    // that the node leaves. A cancellation would read as a failure of the
    // requester's own system.
    return make_error_message(make_error_code(chord_error::ring_unstable));
}

}  // namespace kel::chord
