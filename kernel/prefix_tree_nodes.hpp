// The nodes of one shard of the alias radix tree (prefix_tree.cpp), kept
// small: a node is 24 bytes, its label inline up to 12 bytes (a longer one is
// a heap copy of exactly its length), its children chained through 32-bit
// node numbers instead of held in a vector of pointers.
//
// A node's full text is its parent's followed by its label; the root's is
// empty. A node other than the root has a non-empty label and is an alias
// end, has two children or more, or both; no two children of a node begin
// with the same byte, and they are chained in ascending label order.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kel::kernel::prefix_tree_nodes {

constexpr std::uint32_t no_node = 0xFFFFFFFF;

class node {
public:
    static constexpr std::size_t inline_label = 12;

    node() noexcept : length_(0), is_alias_(0) {}
    node(const node&) = delete;
    node& operator=(const node&) = delete;
    ~node() { free_label(); }

    std::uint32_t first_child = no_node;
    std::uint32_t next_sibling = no_node;  // also chains released nodes

    bool is_alias() const noexcept { return is_alias_ != 0; }
    void set_alias(bool is_alias) noexcept { is_alias_ = is_alias ? 1 : 0; }

    std::string_view label() const noexcept {
        if (length_ <= inline_label) return {label_, length_};
        return {heap_label(), length_};
    }

    // `text` may be this node's own label or a part of it.
    void set_label(std::string_view text) {
        char fresh[inline_label];
        char* heap = nullptr;
        if (text.size() <= inline_label) {
            std::memcpy(fresh, text.data(), text.size());
        } else {
            heap = new char[text.size()];
            std::memcpy(heap, text.data(), text.size());
        }
        free_label();
        length_ = static_cast<std::uint32_t>(text.size());
        if (heap != nullptr) {
            std::memcpy(label_, &heap, sizeof heap);
        } else {
            std::memcpy(label_, fresh, text.size());
        }
    }

    // Back to a node as made, its label freed.
    void reset() noexcept {
        free_label();
        first_child = next_sibling = no_node;
        is_alias_ = 0;
    }

private:
    char* heap_label() const noexcept {
        char* heap;
        std::memcpy(&heap, label_, sizeof heap);
        return heap;
    }

    void free_label() noexcept {
        if (length_ > inline_label) delete[] heap_label();
        length_ = 0;
    }

    std::uint32_t length_ : 31;
    std::uint32_t is_alias_ : 1;
    // The label, or the address of its heap copy: bytes, so that the node
    // needs no 8-byte alignment.
    char label_[inline_label];
};

static_assert(sizeof(node) == 24, "a radix node stays small");

// The nodes of one tree, numbered from 0 in fixed-size chunks (a node never
// moves). Released nodes are reused before new ones are made.
class node_pool {
public:
    bool empty() const noexcept { return made_ == 0; }

    node& operator[](std::uint32_t n) noexcept { return chunks_[n / chunk_nodes][n % chunk_nodes]; }
    const node& operator[](std::uint32_t n) const noexcept { return chunks_[n / chunk_nodes][n % chunk_nodes]; }

    std::uint32_t make() {
        if (free_ != no_node) {
            const std::uint32_t n = free_;
            free_ = (*this)[n].next_sibling;
            (*this)[n].next_sibling = no_node;
            return n;
        }
        if (made_ % chunk_nodes == 0) chunks_.push_back(std::make_unique<node[]>(chunk_nodes));
        return made_++;
    }

    void release(std::uint32_t n) noexcept {
        (*this)[n].reset();
        (*this)[n].next_sibling = free_;
        free_ = n;
    }

    // Frees every node and all the memory.
    void clear() noexcept {
        std::vector<std::unique_ptr<node[]>>().swap(chunks_);
        made_ = 0;
        free_ = no_node;
    }

private:
    static constexpr std::uint32_t chunk_nodes = 256;

    std::vector<std::unique_ptr<node[]>> chunks_;
    std::uint32_t made_ = 0;
    std::uint32_t free_ = no_node;
};

}  // namespace kel::kernel::prefix_tree_nodes
