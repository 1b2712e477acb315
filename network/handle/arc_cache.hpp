// kel::network::arc_cache, the client handle's picture of the ring: the arcs
// it has learnt, one per node, sorted by the node's identifier.
//
// A plain value without a lock: the handle guards its own cache and routing
// works on copies (see network/handle/api_handle.hpp).
#pragma once

#include "core/id.hpp"
#include "core/node_info.hpp"

#include <cstddef>
#include <vector>

namespace kel::network {

class arc_cache {
public:
    using const_iterator = std::vector<chord::arc>::const_iterator;

    // The arc that owns `x`: the first arc whose node identifier is not below
    // x (wrapping to the first arc), answered only when it is responsible for
    // x; end() otherwise and for an empty cache.
    const_iterator find(const id& x) const;

    // The node of find(x); false when there is none.
    bool find_owner(const id& x, node_info& owner) const;

    // Each arc's predecessor is the node before it and its successor the
    // node after it, the first arc following the last; false when empty.
    bool forms_closed_ring() const;

    // The node with the lowest identifier; false for an empty cache.
    bool first_node(node_info& node) const;

    // An invalid arc changes nothing and answers false; a valid one replaces
    // the cached arc of its node and answers true.
    bool update(const chord::arc& value);

    // Removes the arcs of value's node; answers how many there were.
    std::size_t erase(const chord::arc& value);

    // Inserts at its place unless its node has an arc already.
    void insert(const chord::arc& value);

    // Removes and answers the arc of `node_id`; a default arc when none.
    chord::arc erase_node(const id& node_id);

    const_iterator begin() const { return arcs_.begin(); }
    const_iterator end() const { return arcs_.end(); }
    std::size_t size() const { return arcs_.size(); }
    bool empty() const { return arcs_.empty(); }

private:
    std::vector<chord::arc>::iterator lower_bound(const id& x);
    std::vector<chord::arc>::const_iterator lower_bound(const id& x) const;

    std::vector<chord::arc> arcs_;  // sorted by self.id, one per node
};

}  // namespace kel::network
