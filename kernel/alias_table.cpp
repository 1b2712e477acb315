/*
 * Maps identifiers to alias buffers through chains of record numbers. A bucket holds the number of
 * its chain's first record, and each record links to the next. Erased records move to a free chain
 * threaded through the same link, which insertion drains before the pool grows.
 */
#include "kernel/alias_table.hpp"

#include "kernel/id_hash.hpp"

#include <utility>

namespace kel::kernel {

namespace {

// Must be a power of two: bucket_of() masks the hash with the bucket count minus one, and grow()
// only doubles.
constexpr std::size_t empty_table_buckets = 8;

}  // namespace

alias_table::alias_table() : buckets_(empty_table_buckets, no_record) {}

std::uint32_t& alias_table::bucket_of(const id& key) { return buckets_[hash_id(key) & (buckets_.size() - 1)]; }

std::uint32_t alias_table::bucket_of(const id& key) const { return buckets_[hash_id(key) & (buckets_.size() - 1)]; }

// The pointer outlasts later insertions, as appending to a deque moves no element, but not the
// key's erase() or clear().
const shared_buffer* alias_table::find(const id& key) const {
    for (std::uint32_t n = bucket_of(key); n != no_record; n = records_[n].next) {
        if (id_hash::equal(records_[n].key, key)) return &records_[n].alias;
    }
    return nullptr;
}

void alias_table::insert(const id& key, shared_buffer alias) {
    // Runs before the bucket reference is taken, because grow() replaces the array. With 8
    // buckets, the ninth record doubles them to 16.
    if (size_ >= buckets_.size()) grow();
    std::uint32_t n;
    if (free_ != no_record) {
        n = free_;
        free_ = records_[n].next;
        records_[n].key = key;
        records_[n].alias = std::move(alias);
    } else {
        n = static_cast<std::uint32_t>(records_.size());
        records_.push_back({key, std::move(alias), no_record});
    }
    std::uint32_t& first = bucket_of(key);
    records_[n].next = first;
    first = n;
    ++size_;
}

void alias_table::erase(const id& key) {
    // `link` addresses the number leading to the record, in the bucket or the previous record, so
    // unlinking is the same for both.
    for (std::uint32_t* link = &bucket_of(key); *link != no_record; link = &records_[*link].next) {
        record& found = records_[*link];
        if (!id_hash::equal(found.key, key)) continue;
        const std::uint32_t n = *link;
        *link = found.next;
        found.alias.reset();
        found.next = free_;
        free_ = n;
        --size_;
        return;
    }
}

void alias_table::clear() {
    // Swapping with empty containers releases the memory, which their own clear() need not do.
    std::deque<record>().swap(records_);
    std::vector<std::uint32_t>(empty_table_buckets, no_record).swap(buckets_);
    free_ = no_record;
    size_ = 0;
}

// Doubles the buckets and moves every chained record to its new bucket.
void alias_table::grow() {
    std::vector<std::uint32_t> old(2 * buckets_.size(), no_record);
    old.swap(buckets_);
    for (std::uint32_t first : old) {
        for (std::uint32_t n = first; n != no_record;) {
            // Read first, since relinking overwrites it.
            const std::uint32_t next = records_[n].next;
            std::uint32_t& bucket = bucket_of(records_[n].key);
            records_[n].next = bucket;
            bucket = n;
            n = next;
        }
    }
}

}  // namespace kel::kernel
