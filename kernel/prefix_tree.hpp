// kel::kernel::prefix_tree, the node's alias index: every alias of the node's
// entries in a radix tree of byte strings (for prefix queries), and the
// entry's own alias buffer in a table keyed by identifier (to take the alias
// out when its entry goes; the text itself is not copied).
//
// Alias texts are the bytes of an entry's alias buffer as stored, terminating
// zero included; collect() returns them that way.
//
// Keeping it in step is the cache's job: after every statement that changed
// the set of entries it calls the matching hook, always after the store and
// the entry table have changed and under the entry's hold:
//   on_put     an entry was created or replaced, or took another alias (a
//              put over an expired entry, a copy): put, move, a migrated or
//              replicated entry stored as a put;
//   on_update  an entry was stored as an update (update, replicated store):
//              inserts the alias only when the identifier is not indexed;
//   on_remove  an entry left the node: remove, remove_if, find_remove, expiry,
//              a migrated-away entry;
//   on_remove_all  after remove_all.
// Eviction keeps the entry, so it calls no hook.
//
// Locking: so that puts on many threads do not wait for one another, the
// table is split into shards by identifier and the tree into shards by alias,
// each shard with its own reader-writer lock. A hook takes its
// identifier's shard as writer, then the shards of the aliases it changes;
// collect takes each tree shard in turn as reader; clear takes them all, in
// that same order. No lock is held while the caller's code runs. Callers may
// hold the cache's lock; the index never takes it, so the order is always
// cache before index.
//
// REQUIRES: an alias buffer is not changed once an entry holds it.
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"
#include "kernel/id_hash.hpp"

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
    void on_put(const id& key, const shared_buffer& alias);
    void on_update(const id& key, const shared_buffer& alias);
    void on_remove(const id& key);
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
    // indexed identifiers. The caller logs "loaded %u entries into the prefix tree". A transient
    // store has nothing to load.
    std::size_t load(persistence::key_value& store);
    std::size_t load(persistence::none&) { return 0; }

    // Identifiers indexed, and aliases in the tree (equal unless two
    // identifiers were given one alias).
    std::size_t size() const;
    std::uint32_t alias_count() const;

private:
    class tree;
    struct tree_shard;
    struct key_shard;

    key_shard& shard_of(const id& key) const;
    tree_shard& shard_of(std::string_view alias) const;

    // Indexes `alias` under `key`, replacing what the key had.
    // REQUIRES: the key's shard is held as writer; `alias` is not empty.
    void insert(key_shard& shard, const id& key, shared_buffer alias);
    void tree_insert(std::string_view alias);
    void tree_remove(std::string_view alias);

    std::unique_ptr<key_shard[]> keys_;
    std::unique_ptr<tree_shard[]> trees_;
};

}  // namespace kel::kernel
