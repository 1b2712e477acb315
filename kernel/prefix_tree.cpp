#include "kernel/prefix_tree.hpp"

#include "core/log/log.hpp"
#include "kernel/persistence/key_value.hpp"
#include "network/protocol/removal_record.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace kel::kernel {

namespace {

using node = prefix_tree::node;
using reading = std::shared_lock<std::shared_mutex>;
using writing = std::unique_lock<std::shared_mutex>;

constexpr std::size_t shard_count = 64;
constexpr std::size_t empty_table_buckets = 8;

// Labels compare as unsigned bytes, as aliases do.
unsigned char first_byte(std::string_view text) { return static_cast<unsigned char>(text.front()); }

// The child whose label begins with the first byte of `text` (at most one
// does); null when there is none. REQUIRES: `text` is not empty.
node* child_for(const node& parent, std::string_view text) {
    const unsigned char wanted = first_byte(text);
    const auto it = std::lower_bound(parent.children.begin(), parent.children.end(), wanted,
                                     [](const node* child, unsigned char c) { return first_byte(child->label) < c; });
    return it != parent.children.end() && first_byte((*it)->label) == wanted ? *it : nullptr;
}

void add_child(node& parent, node* child) {
    child->parent = &parent;
    const auto it = std::lower_bound(parent.children.begin(), parent.children.end(), child,
                                     [](const node* a, const node* b) { return a->label < b->label; });
    parent.children.insert(it, child);
}

std::size_t common_length(std::string_view a, std::string_view b) {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

std::string_view alias_text(const shared_buffer& alias) {
    return {reinterpret_cast<const char*>(alias->data()), alias->size()};
}

// Nodes other than the root live here; reset() frees them all in one step.
// Released nodes are reused before new ones are made.
class node_pool {
public:
    node* make(std::string label, bool is_alias) {
        node* n;
        if (free_.empty()) {
            n = &storage_.emplace_back();
        } else {
            n = free_.back();
            free_.pop_back();
        }
        n->label = std::move(label);
        n->is_alias = is_alias;
        return n;
    }

    void release(node* n) {
        *n = node();
        free_.push_back(n);
    }

    void reset() {
        storage_.clear();
        free_.clear();
    }

private:
    std::deque<node> storage_;  // stable addresses
    std::vector<node*> free_;
};

}  // namespace

// One shard's radix tree: a set of byte strings. Not thread-safe; its shard's
// lock guards it.
class prefix_tree::tree {
public:
    std::uint32_t count() const noexcept { return count_; }

    // Adds `alias` unless it is there already.
    void insert(std::string_view alias) {
        std::string_view rest = alias;
        node* at = descend(rest);
        if (rest.empty()) {
            if (at == &root_ || at->is_alias) return;
            at->is_alias = true;
        } else if (node* overlap = child_for(*at, rest); overlap == nullptr) {
            add_child(*at, pool_.make(std::string(rest), true));
        } else {
            // Split the overlapping child where it and the rest first differ;
            // its label is never a prefix of the rest, or descend would have
            // taken it.
            const std::size_t common = common_length(overlap->label, rest);
            node* tail = pool_.make(overlap->label.substr(common), overlap->is_alias);
            tail->children = std::move(overlap->children);
            for (node* grandchild : tail->children) grandchild->parent = tail;
            overlap->children.clear();
            overlap->label.resize(common);
            overlap->is_alias = false;
            add_child(*overlap, tail);
            rest.remove_prefix(common);
            if (rest.empty()) {
                overlap->is_alias = true;
            } else {
                add_child(*overlap, pool_.make(std::string(rest), true));
            }
        }
        ++count_;
    }

    // Takes `alias` out when it is there.
    void remove(std::string_view alias) {
        std::string_view rest = alias;
        node* at = descend(rest);
        if (!rest.empty() || at == &root_ || !at->is_alias) return;
        at->is_alias = false;
        if (at->children.size() == 1) {
            merge_with_only_child(at);
        } else if (at->children.empty()) {
            node* parent = at->parent;
            auto& siblings = parent->children;
            siblings.erase(std::find(siblings.begin(), siblings.end(), at));
            pool_.release(at);
            if (parent != &root_ && !parent->is_alias && parent->children.size() == 1) merge_with_only_child(parent);
        }
        --count_;
    }

    // Appends every alias under `prefix` in ascending byte order.
    // REQUIRES: `prefix` is not empty.
    void collect(std::string_view prefix, std::vector<std::string>& result) const {
        // Locate the node whose subtree holds exactly the aliases under
        // `prefix`; the prefix may end inside its label.
        const node* at = &root_;
        std::string path;
        std::string_view rest = prefix;
        for (;;) {
            const node* child = child_for(*at, rest);
            if (child == nullptr) return;
            const std::size_t shorter = std::min(child->label.size(), rest.size());
            if (common_length(child->label, rest) < shorter) return;
            at = child;
            if (rest.size() <= child->label.size()) break;
            path += child->label;
            rest.remove_prefix(child->label.size());
        }

        // Depth first, children in label order, without recursion: aliases may
        // be long enough to make deep paths.
        std::vector<std::pair<const node*, std::size_t>> pending{{at, path.size()}};
        while (!pending.empty()) {
            const auto [n, parent_length] = pending.back();
            pending.pop_back();
            path.resize(parent_length);
            path += n->label;
            if (n->is_alias) result.push_back(path);
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.emplace_back(*it, path.size());
        }
    }

    void clear() {
        root_.children.clear();
        root_.children.shrink_to_fit();
        pool_.reset();
        count_ = 0;
    }

private:
    node* descend(std::string_view& rest) {
        node* at = &root_;
        while (!rest.empty()) {
            node* child = child_for(*at, rest);
            if (child == nullptr || rest.compare(0, child->label.size(), child->label) != 0) break;
            rest.remove_prefix(child->label.size());
            at = child;
        }
        return at;
    }

    void merge_with_only_child(node* n) {
        node* child = n->children.front();
        n->label += child->label;
        n->is_alias = child->is_alias;
        n->children = std::move(child->children);
        for (node* grandchild : n->children) grandchild->parent = n;
        pool_.release(child);
    }

    node root_;
    node_pool pool_;
    std::uint32_t count_ = 0;
};

struct prefix_tree::tree_shard {
    mutable std::shared_mutex lock;
    prefix_tree::tree tree;  // guarded by lock
};

struct prefix_tree::key_shard {
    mutable std::shared_mutex lock;
    // The alias buffer each identifier was indexed with; guarded by lock.
    std::unordered_map<id, shared_buffer, id_hash, id_equal> aliases{empty_table_buckets};
};

prefix_tree::prefix_tree()
    : keys_(std::make_unique<key_shard[]>(shard_count)), trees_(std::make_unique<tree_shard[]>(shard_count)) {}

prefix_tree::~prefix_tree() = default;

// The table's hash reads only the low half of each word; the shard takes the
// high half of the least significant one, which is as evenly spread (a digest)
// and, unlike the most significant bits, not shared by the keys of one arc.
prefix_tree::key_shard& prefix_tree::shard_of(const id& key) const {
    return keys_[(key.w0 >> 32) % shard_count];
}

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

void prefix_tree::on_put(const id& key, const shared_buffer& alias) {
    if (!alias || alias->empty()) return;
    key_shard& shard = shard_of(key);
    writing lock(shard.lock);
    insert(shard, key, alias);
}

void prefix_tree::on_update(const id& key, const shared_buffer& alias) {
    if (!alias || alias->empty()) return;
    key_shard& shard = shard_of(key);
    {
        reading lock(shard.lock);
        if (shard.aliases.count(key) != 0) return;
    }
    writing lock(shard.lock);
    // Another writer may have indexed the key in between.
    if (shard.aliases.count(key) != 0) return;
    insert(shard, key, alias);
}

void prefix_tree::on_remove(const id& key) {
    key_shard& shard = shard_of(key);
    writing lock(shard.lock);
    const auto it = shard.aliases.find(key);
    if (it == shard.aliases.end()) return;
    tree_remove(alias_text(it->second));
    shard.aliases.erase(it);
}

void prefix_tree::on_remove_all() {
    log::log(log::log_level::debug, boost::format("remove_all: purging prefix tree"));
    clear();
}

void prefix_tree::clear() {
    std::array<writing, shard_count> key_locks, tree_locks;
    for (std::size_t i = 0; i < shard_count; ++i) key_locks[i] = writing(keys_[i].lock);
    for (std::size_t i = 0; i < shard_count; ++i) tree_locks[i] = writing(trees_[i].lock);
    for (std::size_t i = 0; i < shard_count; ++i) {
        keys_[i].aliases = decltype(key_shard::aliases)(empty_table_buckets);
        trees_[i].tree.clear();
    }
}

std::size_t prefix_tree::load(persistence::key_value& store) {
    // A walk that stops on a LevelDB error just loads fewer aliases.
    store.for_each_metadata(false, [this](const id& key, network::entry_metadata& metadata) {
        if (!metadata.alias || metadata.alias->empty() || network::is_removal(metadata)) return;
        key_shard& shard = shard_of(key);
        writing lock(shard.lock);
        insert(shard, key, std::move(metadata.alias));
    });
    return size();
}

std::size_t prefix_tree::size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shard_count; ++i) {
        reading lock(keys_[i].lock);
        total += keys_[i].aliases.size();
    }
    return total;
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
    for (std::size_t i = 0; i < shard_count; ++i) {
        reading lock(trees_[i].lock);
        trees_[i].tree.collect(prefix, result);
    }
    // Each shard's part is sorted; std::string compares as unsigned bytes.
    std::sort(result.begin(), result.end());
    return result;
}

void prefix_tree::insert(key_shard& shard, const id& key, shared_buffer alias) {
    const auto it = shard.aliases.find(key);
    if (it != shard.aliases.end()) {
        if (alias_text(it->second) == alias_text(alias)) return;
        tree_remove(alias_text(it->second));
        shard.aliases.erase(it);
    }
    tree_insert(alias_text(alias));
    shard.aliases.emplace(key, std::move(alias));
}

}  // namespace kel::kernel
