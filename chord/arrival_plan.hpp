// Where each segment of an arriving part is pulled from.
//
// With replication factor F a node holds ]p(F); self], p(k) being its k-th
// predecessor, and the ring holds the range of each node on that node and
// its F - 1 successors. An arriving part splits at the predecessors into
// segments of one owner each. A segment of p(k)'s range is held by p(k),
// the nodes between it and this one, and s(1) .. s(F-1-k), s(k) being the
// node's k-th successor; the node's own range by s(1) .. s(F-1), by s(1)
// at least, which answered for it while the node was away, and the node
// asks s(F) (s(2) with F = 1) too: a node that joined right after this one
// leaves the range's former holder one step farther. What lies beyond p(F)
// is not the node's to hold and is not pulled.
#pragma once

#include "core/interval.hpp"
#include "core/node_info.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kel::chord {

struct arrival_segment {
    interval range;
    // The segment's holders, the likeliest to hold it current first, then,
    // for the node's own range, the successors after them.
    std::vector<node_info> asked;
    std::size_t holders = 0;  // the first of `asked`
};

// How many successors a node walks to ask for its own range: nodes that
// joined one after the other in one arc hand each other the range while
// they are still arriving themselves, and leave it current only at the node
// that held it before the first of them, farther than its holders.
constexpr std::size_t successors_asked = 8;

// The nodes around a node, as its walks found them.
struct neighbourhood {
    node_info self;
    std::vector<node_info> predecessors;  // p(1), p(2), ..., nearest first
    std::vector<node_info> successors;    // s(1), s(2), ..., nearest first
    // The predecessors' walk came back to the node before F steps: a ring
    // of at most F nodes, every other node among the predecessors.
    bool whole_ring = false;
    // The walk failed after p(1): what lies before p(1) is asked of p(1)
    // alone, which answers only for what it holds current.
    bool partial = false;
};

// The segments of `part` within what the node holds, each with its
// holders other than the node. Empty when the node knows no predecessor.
// `around.successors` lists up to successors_asked of them. `taken_over`
// holds what of the part the node took over from lost predecessors: that
// was held by the node and the F - 2 successors after it, not by F - 1 of
// them, and by no node farther on.
std::vector<arrival_segment> plan_arrival(const neighbourhood& around, std::uint32_t factor, const interval& part,
                                          const std::optional<interval>& taken_over);

}  // namespace kel::chord
