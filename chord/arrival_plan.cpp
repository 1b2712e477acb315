#include "chord/arrival_plan.hpp"

#include <algorithm>

namespace kel::chord {

namespace {

// The first `count` of `nodes` (all when fewer).
std::vector<node_info> first(const std::vector<node_info>& nodes, std::size_t count) {
    return {nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(std::min(count, nodes.size()))};
}

// `nodes` without `self`, each node once, in their order.
std::vector<node_info> others(const std::vector<node_info>& nodes, const id& self) {
    std::vector<node_info> result;
    for (const node_info& node : nodes) {
        const bool seen = std::any_of(result.begin(), result.end(), [&](const node_info& n) { return n.id == node.id; });
        if (node.id != self && !seen) result.push_back(node);
    }
    return result;
}

}  // namespace

std::vector<arrival_segment> plan_arrival(const neighbourhood& around, std::uint32_t factor, const interval& part,
                                          const std::optional<interval>& taken_over) {
    std::vector<arrival_segment> plan;
    const auto& before = around.predecessors;
    if (before.empty()) return plan;
    const id& self = around.self.id;
    factor = std::max<std::uint32_t>(factor, 1);
    const auto add = [&](const interval& owned, const std::vector<node_info>& holders,
                         const std::vector<node_info>& farther = {}) {
        std::vector<node_info> asked = others(holders, self);
        const std::size_t holding = asked.size();
        for (const node_info& node : others(farther, self)) {
            const bool listed = std::any_of(asked.begin(), asked.end(), [&](const node_info& n) { return n.id == node.id; });
            if (!listed) asked.push_back(node);
        }
        for (const interval& piece : intersection(part, owned)) plan.push_back({piece, asked, holding});
    };
    // The node's own range: s(1) owned it while the node was away, and with
    // s(2) .. s(F - 1) holds it with the node; the successors after them are
    // asked whether they hold it current (a node that joined right after
    // this one leaves its former owner farther on), and list what they hold
    // to a settlement where they answer (one may have taken the range over
    // while the nodes before it were down). A range taken over from a lost
    // predecessor was held by the lost one, the node and s(1) .. s(F - 2)
    // only: what a node farther on lists of it as current is what it handed
    // the lost one, before the lost one took writes there.
    const interval own{before[0].id, self};
    const auto& successors = around.successors;
    const std::size_t own_holders = std::max<std::size_t>(factor - 1, 1);
    const std::size_t taken_holders = std::max<std::size_t>(factor, 2) - 2;
    if (!taken_over) {
        add(own, first(successors, own_holders), successors);
    } else {
        for (const interval& piece : intersection(own, *taken_over)) add(piece, first(successors, taken_holders));
        for (const interval& piece : difference(own, *taken_over)) add(piece, first(successors, own_holders), successors);
    }
    if (around.partial) {
        add({self, before[0].id}, {before[0]});
        return plan;
    }
    // p(k)'s range for k = 1 .. F - 1; in a ring of at most F nodes the last
    // one owned reaches back to the node.
    const std::size_t owners = around.whole_ring ? before.size() : std::min<std::size_t>(before.size() - 1, factor - 1);
    for (std::size_t k = 1; k <= owners; ++k) {
        const id& start = k < before.size() ? before[k].id : self;
        std::vector<node_info> holders(before.rbegin() + static_cast<std::ptrdiff_t>(before.size() - k), before.rend());
        const std::vector<node_info> after = first(around.successors, factor - 1 - std::min<std::size_t>(k, factor - 1));
        holders.insert(holders.end(), after.begin(), after.end());
        add({start, before[k - 1].id}, holders);
    }
    return plan;
}

}  // namespace kel::chord
