/*
 * Each run of the scheduled task gives the node one beat.
 */
#include "chord/pause_watch.hpp"

#include "chord/node.hpp"

namespace kel::chord {

void pause_watch_task::execute() { ring_.beat_pause_watch(); }

}  // namespace kel::chord
