#include "chord/fix_fingers_task.hpp"

#include "chord/node.hpp"

#include <boost/asio/error.hpp>

namespace kel::chord {

void fix_fingers_task::execute() {
    const auto error = ring_.fix_fingers();
    // A repair cut short by the node's stop did not fail.
    if (error && error != boost::asio::error::operation_aborted) {
        log::log(log::log_level::error,
                 boost::format("node %x - could not fix fingers: %s") % ring_.get_self().id % error.message());
    }
}

}  // namespace kel::chord
