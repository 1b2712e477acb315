/*
 * Points every finger at the node itself, and searches a table for a known node short of a target.
 */
#include "chord/finger_table.hpp"

#include "core/interval.hpp"

namespace kel::chord {

void reset_fingers(finger_table& table, const arc& own) {
    for (std::size_t i = 0; i < finger_count; ++i) {
        table[i] = finger{own.self.id + id::power_of_two(static_cast<unsigned>(i)), own};
    }
}

arc closest_preceding_finger(const finger_table& table, const arc& own, const id& target) {
    const interval between{own.self.id, target};
    // Later entries start farther round the ring, so long jumps are tried first.
    for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
        if (entry->node.is_valid() && between.contains_open(entry->node.self.id)) {
            return entry->node;
        }
    }
    // A freshly reset table ends here: its entries name own, which the open interval excludes.
    return own;
}

}  // namespace kel::chord
