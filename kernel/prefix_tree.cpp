/*
 * Keeps an in-memory set of aliases and lists those that begin with a given prefix. Aliases are
 * spread by hash over shards, each a radix tree behind its own reader-writer lock: adding or
 * removing one touches a single shard, while a prefix query visits them all and sorts the joined
 * result. load fills the trees from stored metadata, and the on_ methods follow later changes.
 * Nodes refer to one another by index, and siblings form a chain.
 */
#include "kernel/prefix_tree.hpp"

#include "core/log/log.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/prefix_tree_nodes.hpp"
#include "network/protocol/removal_record.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kel::kernel {

namespace {

using prefix_tree_nodes::no_node;
using reading = std::shared_lock<std::shared_mutex>;
using writing = std::unique_lock<std::shared_mutex>;

constexpr std::size_t shard_count = 64;
constexpr std::uint32_t root = 0;

// Labels compare as unsigned bytes, as aliases do.
unsigned char first_byte(std::string_view text) { return static_cast<unsigned char>(text.front()); }

std::size_t common_length(std::string_view a, std::string_view b) {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

std::string_view alias_text(const shared_buffer& alias) {
    return {reinterpret_cast<const char*>(alias->data()), alias->size()};
}

}  // namespace

// One shard's radix tree (prefix_tree_nodes.hpp): a set of byte strings. The
// root is node 0, made by the first insertion. Not thread-safe; its shard's
// lock guards it.
class prefix_tree::tree {
public:
    std::uint32_t count() const noexcept { return count_; }

    // Adds `alias` unless it is there already. REQUIRES: `alias` is not empty.
    void insert(std::string_view alias) {
        if (nodes_.empty()) nodes_.make();
        std::string_view rest = alias;
        std::uint32_t at = root;
        for (;;) {
            if (rest.empty()) {
                if (nodes_[at].is_alias()) return;
                nodes_[at].set_alias(true);
                break;
            }
            // No two children of a node share a first byte, so that byte alone picks the only
            // child that can match.
            const place found = child_for(at, first_byte(rest));
            if (found.child == no_node) {
                add_child(at, found.before, make(rest, true));
                break;
            }
            const std::size_t common = common_length(nodes_[found.child].label(), rest);
            rest.remove_prefix(common);
            // The texts part inside the label, so the node is cut there. With `team` stored,
            // inserting `test` shares 2 bytes: the node becomes `te` with child `am`, and `st` is
            // added beside it. Inserting `te` leaves nothing over, and the cut node itself becomes
            // the alias.
            if (common < nodes_[found.child].label().size()) {
                split(found.child, common);
                at = found.child;
                if (rest.empty()) {
                    nodes_[at].set_alias(true);
                } else {
                    // The cut node's only child starts with a different byte, since the common
                    // part ended there, so child_for serves only to find the position.
                    add_child(at, child_for(at, first_byte(rest)).before, make(rest, true));
                }
                break;
            }
            at = found.child;
        }
        ++count_;
    }

    // Takes `alias` out when it is there.
    void remove(std::string_view alias) {
        if (nodes_.empty()) return;
        std::uint32_t parent = no_node;
        std::uint32_t at = root;
        for (std::string_view rest = alias; !rest.empty();) {
            const std::uint32_t child = child_for(at, first_byte(rest)).child;
            if (child == no_node) return;
            const std::string_view label = nodes_[child].label();
            // A rest shorter than the label also compares unequal, so an alias that would end
            // inside a label is not in the set.
            if (rest.compare(0, label.size(), label) != 0) return;
            rest.remove_prefix(label.size());
            parent = at;
            at = child;
        }
        if (at == root || !nodes_[at].is_alias()) return;
        nodes_[at].set_alias(false);
        // Keeps the rule that a node other than the root is an alias or has at least two children.
        // With `team` and `test` stored, removing `team` unlinks the leaf `am`, which leaves `te`
        // with `st` alone, and the two merge into `test`. A node with several children stays as a
        // branch point.
        if (has_one_child(at)) {
            merge_with_only_child(at);
        } else if (nodes_[at].first_child == no_node) {
            unlink(parent, at);
            nodes_.release(at);
            // The root is left out: searches start at its children and never compare its label, so
            // text merged into it would be lost to them.
            if (parent != root && !nodes_[parent].is_alias() && has_one_child(parent)) merge_with_only_child(parent);
        }
        --count_;
    }

    // Appends every alias under `prefix` in ascending byte order.
    // REQUIRES: `prefix` is not empty.
    void collect(std::string_view prefix, std::vector<std::string>& result) const {
        if (nodes_.empty()) return;
        // Locate the node whose subtree holds exactly the aliases under
        // `prefix`; the prefix may end inside its label.
        std::uint32_t at = root;
        std::string path;
        std::string_view rest = prefix;
        for (;;) {
            const std::uint32_t child = child_for(at, first_byte(rest)).child;
            if (child == no_node) return;
            const std::string_view label = nodes_[child].label();
            const std::size_t shorter = std::min(label.size(), rest.size());
            if (common_length(label, rest) < shorter) return;
            at = child;
            // `path` leaves out this label, because the walk below adds it. For `tes` over `te`
            // with children `am` and `st`, `at` ends on `st` and `path` is `te`.
            if (rest.size() <= label.size()) break;
            path += label;
            rest.remove_prefix(label.size());
        }

        // Depth first, children in label order, without recursion: aliases may
        // be long enough to make deep paths.
        std::vector<std::pair<std::uint32_t, std::size_t>> pending{{at, path.size()}};
        while (!pending.empty()) {
            // Copied out, since the entry is popped and later pushes may reuse its place. Cutting
            // `path` to the parent's length drops what an earlier branch left.
            const auto [n, parent_length] = pending.back();
            pending.pop_back();
            path.resize(parent_length);
            path += nodes_[n].label();
            if (nodes_[n].is_alias()) result.push_back(path);
            const std::size_t first = pending.size();
            for (std::uint32_t c = nodes_[n].first_child; c != no_node; c = nodes_[c].next_sibling) {
                pending.emplace_back(c, path.size());
            }
            // The last entry is popped first, so the children are reversed for the lowest byte to
            // come out first.
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
        }
    }

    void clear() {
        nodes_.clear();
        count_ = 0;
    }

private:
    // Where a child beginning with some byte is: the child (no_node when
    // there is none) and the child before it in the chain (no_node when it
    // is or would be the first).
    struct place {
        std::uint32_t child;
        std::uint32_t before;
    };

    // The chain ascends by first byte, so the search stops at the first larger one. Among children
    // starting with `a` and `d`, looking for `c` gives no_node, with the `a` child before it.
    place child_for(std::uint32_t parent, unsigned char wanted) const {
        std::uint32_t before = no_node;
        for (std::uint32_t c = nodes_[parent].first_child; c != no_node; c = nodes_[c].next_sibling) {
            const unsigned char first = first_byte(nodes_[c].label());
            if (first == wanted) return {c, before};
            if (first > wanted) break;
            before = c;
        }
        return {no_node, before};
    }

    std::uint32_t make(std::string_view label, bool is_alias) {
        const std::uint32_t n = nodes_.make();
        nodes_[n].set_label(label);
        nodes_[n].set_alias(is_alias);
        return n;
    }

    void add_child(std::uint32_t parent, std::uint32_t before, std::uint32_t child) {
        std::uint32_t& link = before == no_node ? nodes_[parent].first_child : nodes_[before].next_sibling;
        nodes_[child].next_sibling = link;
        link = child;
    }

    void unlink(std::uint32_t parent, std::uint32_t child) {
        std::uint32_t* link = &nodes_[parent].first_child;
        while (*link != child) link = &nodes_[*link].next_sibling;
        *link = nodes_[child].next_sibling;
    }

    bool has_one_child(std::uint32_t n) const {
        const std::uint32_t first = nodes_[n].first_child;
        return first != no_node && nodes_[first].next_sibling == no_node;
    }

    // Cuts the label of `n` after `length` bytes: the rest, with the alias
    // mark and the children, goes to a new only child.
    void split(std::uint32_t n, std::size_t length) {
        // `n` keeps its index, first byte and place among its siblings, so the parent needs no
        // change.
        const std::uint32_t tail = make(nodes_[n].label().substr(length), nodes_[n].is_alias());
        nodes_[tail].first_child = nodes_[n].first_child;
        nodes_[n].set_label(nodes_[n].label().substr(0, length));
        nodes_[n].set_alias(false);
        nodes_[n].first_child = tail;
    }

    // REQUIRES: `n` is no alias, since its mark is overwritten, and has exactly one child. `n`
    // keeps its index and its place in the parent's chain; the child's node is given back.
    void merge_with_only_child(std::uint32_t n) {
        const std::uint32_t child = nodes_[n].first_child;
        std::string joined(nodes_[n].label());
        joined += nodes_[child].label();
        nodes_[n].set_label(joined);
        nodes_[n].set_alias(nodes_[child].is_alias());
        nodes_[n].first_child = nodes_[child].first_child;
        nodes_.release(child);
    }

    prefix_tree_nodes::node_pool nodes_;
    std::uint32_t count_ = 0;
};

struct prefix_tree::tree_shard {
    mutable std::shared_mutex lock;
    prefix_tree::tree tree;  // guarded by lock
};

prefix_tree::prefix_tree() : trees_(std::make_unique<tree_shard[]>(shard_count)) {}

prefix_tree::~prefix_tree() = default;

// An alias must map to the same shard each time, or a removal would miss it.
prefix_tree::tree_shard& prefix_tree::shard_of(std::string_view alias) const {
    return trees_[std::hash<std::string_view>()(alias) % shard_count];
}

void prefix_tree::tree_insert(std::string_view alias) {
    tree_shard& shard = shard_of(alias);
    writing lock(shard.lock);
    shard.tree.insert(alias);
}

void prefix_tree::tree_remove(std::string_view alias) {
    tree_shard& shard = shard_of(alias);
    writing lock(shard.lock);
    shard.tree.remove(alias);
}

void prefix_tree::on_put(const shared_buffer& alias) {
    if (alias && !alias->empty()) tree_insert(alias_text(alias));
}

void prefix_tree::on_remove(const shared_buffer& alias) {
    if (alias && !alias->empty()) tree_remove(alias_text(alias));
}

void prefix_tree::on_remove_all() {
    log::log(log::log_level::debug, boost::format("remove_all: purging prefix tree"));
    clear();
}

void prefix_tree::clear() {
    // Holds every lock before the first tree is emptied, so there is a moment when the whole index
    // is empty. The other methods here hold one shard's lock at a time, and concurrent clears lock
    // in the same order, so they cannot deadlock.
    std::array<writing, shard_count> locks;
    for (std::size_t i = 0; i < shard_count; ++i) locks[i] = writing(trees_[i].lock);
    for (std::size_t i = 0; i < shard_count; ++i) trees_[i].tree.clear();
}

std::size_t prefix_tree::load(persistence::key_value& store, const std::atomic<bool>& abandoned) {
    // A walk that stops on a LevelDB error just loads fewer aliases.
    std::size_t indexed = 0;
    store.for_each_metadata(
        false,
        [&](const id&, network::entry_metadata& metadata) {
            if (!metadata.alias || metadata.alias->empty() || network::is_removal(metadata)) return;
            tree_insert(alias_text(metadata.alias));
            // Counts entries, not distinct aliases: two entries with one alias add 2 here but 1 to
            // alias_count.
            ++indexed;
        },
        &abandoned);
    return indexed;
}

std::uint32_t prefix_tree::alias_count() const {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < shard_count; ++i) {
        reading lock(trees_[i].lock);
        total += trees_[i].tree.count();
    }
    return total;
}

std::vector<std::string> prefix_tree::collect(std::string_view prefix) const {
    std::vector<std::string> result;
    if (prefix.empty()) return result;
    // Hashing scatters aliases that share a prefix, so no shard can be skipped. Shards are read
    // one after another, so a concurrent change may show in one and not in another.
    for (std::size_t i = 0; i < shard_count; ++i) {
        reading lock(trees_[i].lock);
        trees_[i].tree.collect(prefix, result);
    }
    // Each shard's part is sorted; std::string compares as unsigned bytes.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace kel::kernel
