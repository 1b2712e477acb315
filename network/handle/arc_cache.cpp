/*
 * Keeps the learnt arcs in a vector sorted by node identifier, where lookups, replacements and
 * removals find their place by the same binary search. A lookup answers with an arc when that arc
 * itself claims the identifier, so a gap in the picture gives a miss and not a wrong owner.
 */
#include "network/handle/arc_cache.hpp"

#include <algorithm>

namespace kel::network {

namespace {

bool node_below(const chord::arc& a, const id& x) { return a.self.id < x; }

}  // namespace

std::vector<chord::arc>::iterator arc_cache::lower_bound(const id& x) {
    return std::lower_bound(arcs_.begin(), arcs_.end(), x, node_below);
}

std::vector<chord::arc>::const_iterator arc_cache::lower_bound(const id& x) const {
    return std::lower_bound(arcs_.begin(), arcs_.end(), x, node_below);
}

arc_cache::const_iterator arc_cache::find(const id& x) const {
    if (arcs_.empty()) return arcs_.end();
    auto it = lower_bound(x);
    // Identifiers above the highest node belong to the lowest node, whose arc
    // wraps around zero.
    if (it == arcs_.end()) it = arcs_.begin();
    // The arc reached is merely the nearest known one. With the arcs of 10 and 30 cached and 20 as
    // 30's predecessor, 15 lands on 30, which does not own it, so the answer is end().
    return it->is_responsible_for(x) ? it : arcs_.end();
}

bool arc_cache::find_owner(const id& x, node_info& owner) const {
    const auto it = find(x);
    if (it == arcs_.end()) return false;
    owner = it->self;
    return true;
}

bool arc_cache::forms_closed_ring() const {
    if (arcs_.empty()) return false;
    // Starting from the last arc makes the first pass check the wrap. A lone arc is compared with
    // itself and must name itself as both neighbours.
    const chord::arc* previous = &arcs_.back();
    for (const chord::arc& arc : arcs_) {
        if (arc.predecessor.id != previous->self.id || previous->successor.id != arc.self.id) return false;
        previous = &arc;
    }
    return true;
}

bool arc_cache::first_node(node_info& node) const {
    if (arcs_.empty()) return false;
    node = arcs_.front().self;
    return true;
}

bool arc_cache::update(const chord::arc& value) {
    if (!value.is_valid()) return false;
    // insert() leaves a node's existing arc alone, so the old one has to go first or the new value
    // would be dropped.
    erase(value);
    insert(value);
    return true;
}

std::size_t arc_cache::erase(const chord::arc& value) {
    const auto it = lower_bound(value.self.id);
    if (it == arcs_.end() || it->self.id != value.self.id) return 0;
    arcs_.erase(it);
    return 1;
}

void arc_cache::insert(const chord::arc& value) {
    const auto it = lower_bound(value.self.id);
    if (it != arcs_.end() && it->self.id == value.self.id) return;
    arcs_.insert(it, value);
}

chord::arc arc_cache::erase_node(const id& node_id) {
    const auto it = lower_bound(node_id);
    if (it == arcs_.end() || it->self.id != node_id) return chord::arc{};
    // Copied out before the erase, which invalidates the iterator.
    chord::arc removed = *it;
    arcs_.erase(it);
    return removed;
}

}  // namespace kel::network
