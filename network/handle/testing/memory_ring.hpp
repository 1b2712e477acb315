// A ring of memory nodes (network/handle/testing/memory_node.hpp) with
// identifiers spread evenly over the identifier space, for tests that take
// the number of nodes as a parameter.
#pragma once

#include "network/handle/testing/memory_node.hpp"

#include <memory>
#include <vector>

namespace kel::testing {

class memory_ring {
public:
    // Every node reports `replication_factor` in its configuration; the
    // nodes hold no copies of each other's entries.
    explicit memory_ring(std::size_t count, std::uint32_t replication_factor = 1) {
        // Node i sits at (i + 1) / count of the space, so the last node is
        // near the top and the first node's range wraps through zero.
        const std::uint64_t step = UINT64_MAX / count;
        std::vector<std::size_t> everyone;
        for (std::size_t i = 0; i < count; ++i) {
            const id node_id{0, 0, 0, step * (i + 1) - 1};
            nodes_.push_back(std::make_unique<memory_node>(replication_factor, node_id));
            everyone.push_back(i);
        }
        form_ring(everyone);
    }

    // The nodes at `indices` (ascending) form the ring alone, as if the
    // others had not joined; each member learns it, the others are untold.
    void form_ring(const std::vector<std::size_t>& indices) {
        std::vector<node_info> members;
        for (const std::size_t i : indices) members.push_back(nodes_[i]->info());
        for (const std::size_t i : indices) nodes_[i]->set_ring(members);
    }

    std::size_t size() const { return nodes_.size(); }
    memory_node& node(std::size_t i) { return *nodes_[i]; }
    memory_node& owner_of(const id& x) {
        for (auto& node : nodes_) {
            if (x <= node->node_id()) return *node;
        }
        return *nodes_.front();
    }
    std::size_t entry_count() {
        std::size_t total = 0;
        for (auto& node : nodes_) total += node->entries().size();
        return total;
    }

private:
    std::vector<std::unique_ptr<memory_node>> nodes_;
};

}  // namespace kel::testing
