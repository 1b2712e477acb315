#include "kernel/prefix_tree.hpp"

#include "core/log.hpp"
#include "kernel/persistence/key_value.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace kel::kernel {

namespace {

using node = prefix_tree::node;
using lock_type = tbb::queuing_rw_mutex::scoped_lock;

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

std::string alias_text(const shared_buffer& alias) {
    return std::string(reinterpret_cast<const char*>(alias->data()), alias->size());
}

}  // namespace

// Nodes other than the root live here; reset() frees them all in one step.
// Released nodes are reused before new ones are made.
class prefix_tree::node_pool {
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

prefix_tree::prefix_tree() : aliases_(empty_table_buckets), pool_(std::make_unique<node_pool>()) {}

prefix_tree::~prefix_tree() = default;

void prefix_tree::on_put(const id& key, const shared_buffer& alias) {
    if (!alias || alias->empty()) return;
    std::string text = alias_text(alias);
    lock_type lock(lock_, true);
    insert(key, std::move(text));
}

void prefix_tree::on_update(const id& key, const shared_buffer& alias) {
    if (!alias || alias->empty()) return;
    lock_type lock(lock_, false);
    if (aliases_.count(key) != 0) return;
    // Another writer may have run while the upgrade released the lock.
    if (!lock.upgrade_to_writer() && aliases_.count(key) != 0) return;
    insert(key, alias_text(alias));
}

void prefix_tree::on_remove(const id& key) {
    lock_type lock(lock_, true);
    const auto it = aliases_.find(key);
    if (it == aliases_.end()) return;
    remove_alias(it->second);
    aliases_.erase(it);
}

void prefix_tree::on_remove_all() {
    log::log(log::log_level::debug, boost::format("remove_all: purging prefix tree"));
    clear();
}

void prefix_tree::clear() {
    lock_type lock(lock_, true);
    aliases_ = decltype(aliases_)(empty_table_buckets);
    purge();
}

std::size_t prefix_tree::load(persistence::key_value& store) {
    lock_type lock(lock_, true);
    // A walk that stops on a LevelDB error just loads fewer aliases.
    store.for_each_metadata(false, [this](const id& key, network::entry_metadata& metadata) {
        if (metadata.alias && !metadata.alias->empty()) insert(key, alias_text(metadata.alias));
    });
    return aliases_.size();
}

std::size_t prefix_tree::size() const {
    lock_type lock(lock_, false);
    return aliases_.size();
}

std::uint32_t prefix_tree::alias_count() const {
    lock_type lock(lock_, false);
    return count_;
}

std::vector<std::string> prefix_tree::collect(std::string_view prefix) const {
    std::vector<std::string> result;
    lock_type lock(lock_, false);
    if (prefix.empty()) return result;

    // Locate the node whose subtree holds exactly the aliases under `prefix`;
    // the prefix may end inside its label.
    const node* at = &root_;
    std::string path;
    std::string_view rest = prefix;
    for (;;) {
        const node* child = child_for(*at, rest);
        if (child == nullptr) return result;
        const std::size_t shorter = std::min(child->label.size(), rest.size());
        if (common_length(child->label, rest) < shorter) return result;
        if (rest.size() <= child->label.size()) {
            at = child;
            break;
        }
        path += child->label;
        rest.remove_prefix(child->label.size());
        at = child;
    }

    // Depth first, children in label order, without recursion: aliases may be
    // long enough to make deep paths.
    std::vector<std::pair<const node*, std::size_t>> pending{{at, path.size()}};
    while (!pending.empty()) {
        const auto [n, parent_length] = pending.back();
        pending.pop_back();
        path.resize(parent_length);
        path += n->label;
        if (n->is_alias) result.push_back(path);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.emplace_back(*it, path.size());
    }
    return result;
}

void prefix_tree::insert(const id& key, std::string alias) {
    const auto it = aliases_.find(key);
    if (it != aliases_.end()) {
        if (it->second == alias) return;
        remove_alias(it->second);
        aliases_.erase(it);
    }
    tree_insert(alias);
    aliases_.emplace(key, std::move(alias));
}

node* prefix_tree::descend(std::string_view& rest) const {
    const node* at = &root_;
    while (!rest.empty()) {
        node* child = child_for(*at, rest);
        if (child == nullptr || rest.compare(0, child->label.size(), child->label) != 0) break;
        rest.remove_prefix(child->label.size());
        at = child;
    }
    return const_cast<node*>(at);
}

bool prefix_tree::tree_insert(const std::string& alias) {
    if (alias.empty()) return false;
    std::string_view rest = alias;
    node* at = descend(rest);
    if (rest.empty()) {
        if (at->is_alias) return false;
        at->is_alias = true;
    } else if (node* overlap = child_for(*at, rest); overlap == nullptr) {
        add_child(*at, new_node(std::string(rest), true));
    } else {
        // Split the overlapping child where it and the rest first differ; its
        // label is never a prefix of the rest, or descend would have taken it.
        const std::size_t common = common_length(overlap->label, rest);
        node* tail = new_node(overlap->label.substr(common), overlap->is_alias);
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
            add_child(*overlap, new_node(std::string(rest), true));
        }
    }
    ++count_;
    return true;
}

bool prefix_tree::remove_alias(const std::string& alias) {
    std::string_view rest = alias;
    node* at = descend(rest);
    if (!rest.empty() || at == &root_ || !at->is_alias) return false;
    at->is_alias = false;
    if (at->children.size() == 1) {
        merge_with_only_child(at);
    } else if (at->children.empty()) {
        node* parent = at->parent;
        auto& siblings = parent->children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), at));
        release_node(at);
        if (parent != &root_ && !parent->is_alias && parent->children.size() == 1) merge_with_only_child(parent);
    }
    --count_;
    return true;
}

void prefix_tree::merge_with_only_child(node* n) {
    node* child = n->children.front();
    n->label += child->label;
    n->is_alias = child->is_alias;
    n->children = std::move(child->children);
    for (node* grandchild : n->children) grandchild->parent = n;
    release_node(child);
}

void prefix_tree::purge() {
    root_.children.clear();
    root_.children.shrink_to_fit();
    pool_->reset();
    count_ = 0;
}

node* prefix_tree::new_node(std::string label, bool is_alias) { return pool_->make(std::move(label), is_alias); }

void prefix_tree::release_node(node* n) { pool_->release(n); }

}  // namespace kel::kernel
