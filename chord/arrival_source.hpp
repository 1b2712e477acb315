// kel::chord::arrival_source, where the pull of one segment of what a node
// holds while it arrives takes the entries from (holdings.hpp): the
// segment's other holders, the likeliest to hold it current first, then
// nodes farther on that may hold it current still. The first that holds it
// current lists it; when none does and the node may settle the segment with
// its holders, each of the first `settles_with` lists what it holds, as does
// every node after them that answers, and the pull keeps the newer of every
// version.
#pragma once

#include "core/node_info.hpp"

#include <cstddef>
#include <vector>

namespace kel::chord {

struct arrival_source {
    std::vector<node_info> asked;
    std::size_t settles_with = 0;  // the holders among `asked`, first
    bool may_settle = false;
    // The node may settle the segment (it held it before, or took the
    // writes of a lost owner): only its holders are asked whether they
    // hold it current. What a node farther on lists
    // as current is what it handed over as the ring formed, which the new
    // owner's writes may have outdated since; such a node settles with
    // them instead.
    bool held_before = false;
};

// How the pull of one segment ended.
enum class arrival_outcome {
    complete,
    // No holder held the segment current, and no settlement with every
    // holder completed.
    no_current_holder,
    // A holder listed it current, but copying failed.
    incomplete,
};

}  // namespace kel::chord
