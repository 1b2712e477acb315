// kel::kernel::alias_table, the alias buffer each identifier was indexed
// with: a hash table chained through 32-bit record numbers, its records side
// by side in a pool, so that a record costs its identifier, its buffer and
// one link, and a bucket four bytes.
//
// A released record is reused by the next insertion; clear() gives all the
// memory back. Not thread-safe.
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kel::kernel {

class alias_table {
public:
    alias_table();

    // The buffer indexed under `key`; null when there is none.
    const shared_buffer* find(const id& key) const;

    // Indexes `alias` under `key`. REQUIRES: find(key) is null.
    void insert(const id& key, shared_buffer alias);

    // Drops the record of `key`, when there is one.
    void erase(const id& key);

    std::size_t size() const noexcept { return size_; }

    void clear();

private:
    static constexpr std::uint32_t no_record = 0xFFFFFFFF;

    struct record {
        id key;
        shared_buffer alias;
        std::uint32_t next;  // in the bucket's chain, or in the free chain
    };

    std::uint32_t& bucket_of(const id& key);
    std::uint32_t bucket_of(const id& key) const;
    void grow();

    std::deque<record> records_;         // stable, reached by number
    std::vector<std::uint32_t> buckets_;  // a power of two; each the first record of its chain
    std::uint32_t free_ = no_record;     // released records, chained through next
    std::size_t size_ = 0;
};

}  // namespace kel::kernel
