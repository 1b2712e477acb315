// kel::kernel::prefix_tree, the node's alias index: the alias of every live
// entry of the node in a radix tree of byte strings, for prefix queries.
//
// Alias texts are the bytes of an entry's alias buffer as stored, terminating
// zero included; collect() returns them that way.
//
// Keeping it in step is the cache's job: the entry table holds each entry's
// alias, so the cache tells the index which alias comes and goes, after the
// store has changed and while it holds the entry (or the whole cache, for
// remove_all and the eviction of every content); an alias leaves before the
// entry forgets it:
//   on_put     an entry with an alias was created, came back from a removal
//              record, or took another alias (a put over an expired entry, a
//              copy);
//   on_remove  an entry left the node (expiry, a migrated-away entry, a
//              transient eviction), became a removal record (remove,
//              remove_if, find_remove, a copied removal record), or gave its
//              alias up for another;
//   on_remove_all  after remove_all.
// A persistent eviction keeps the entry, so it calls no hook. The tree is a
// set: two entries given one alias (only an update of an absent entry can,
// as it checks no alias hash) share one place in it, and the first of them
// to leave takes the alias out.
//
// Locking: so that puts on many threads do not wait for one another, the
// tree is split into shards by alias, each with its own reader-writer lock.
// A hook takes the shard of its alias as writer; collect takes each shard in
// turn as reader; clear takes them all. No lock is held while the caller's
// code runs. Callers may hold the cache's lock; the index never takes it, so
// the order is always cache before index.
#pragma once

#include "core/buffer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kel::persistence {
class key_value;
class none;
}  // namespace kel::persistence

namespace kel::kernel {

class prefix_tree {
public:
    prefix_tree();
    ~prefix_tree();
    prefix_tree(const prefix_tree&) = delete;
    prefix_tree& operator=(const prefix_tree&) = delete;

    // Statement hooks (above). A null or empty alias is ignored.
    void on_put(const shared_buffer& alias);
    void on_remove(const shared_buffer& alias);
    void on_remove_all();  // logs "remove_all: purging prefix tree" at debug level

    // Empties the whole index; the kernel's stop calls it.
    void clear();

    // Every alias that begins with `prefix`, in ascending byte order; `prefix`
    // itself when it is an alias. An empty prefix gives nothing. Each tree
    // shard is read at one moment; hooks may run between shards.
    std::vector<std::string> collect(std::string_view prefix) const;

    // Fills the index from the store's metadata records (without checksums,
    // outside the block cache); undecodable records are logged and skipped, as
    // are records without an alias and removal records. Returns the number of
    // records indexed. The caller logs "loaded %u entries into the prefix
    // tree". A transient store has nothing to load. Once `abandoned` is set
    // the walk ends within a few thousand records.
    std::size_t load(persistence::key_value& store, const std::atomic<bool>& abandoned);
    std::size_t load(persistence::none&, const std::atomic<bool>&) { return 0; }

    // The aliases in the tree.
    std::uint32_t alias_count() const;

private:
    class tree;
    struct tree_shard;

    tree_shard& shard_of(std::string_view alias) const;
    void tree_insert(std::string_view alias);
    void tree_remove(std::string_view alias);

    std::unique_ptr<tree_shard[]> trees_;
};

}  // namespace kel::kernel
