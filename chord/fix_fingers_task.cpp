#include "chord/fix_fingers_task.hpp"

#include "chord/node.hpp"

namespace kel::chord {

void fix_fingers_task::execute() {
    if (const auto error = ring_.fix_fingers()) {
        log::log(log::log_level::error,
                 boost::format("node %x - could not fix fingers: %s") % ring_.get_self().id % error.message());
    }
}

}  // namespace kel::chord
