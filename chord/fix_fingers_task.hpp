// kel::chord::fix_fingers_task, the task that the ring node's "fingers
// fixing" scheduled task (core/on_schedule.hpp) runs every 120 seconds:
// one repair of the node's finger table, its failure logged.
#pragma once

namespace kel::chord {

class node;

class fix_fingers_task {
public:
    // REQUIRES: `ring` outlives the task.
    explicit fix_fingers_task(node& ring) : ring_(ring) {}

    // node::fix_fingers(); a failure logs "node %x - could not fix fingers: %s".
    void execute();

private:
    node& ring_;
};

}  // namespace kel::chord
