// An entry as the kernel keeps, stores and sends it: its content and its
// metadata. Buffers are shared by reference count; copying a record shares
// them. The serialized forms are in network/protocol/records.hpp.
#pragma once

#include "core/buffer.hpp"

#include <cstdint>
#include <tuple>

namespace kel::network {

// A time in microseconds since 1970 with a companion value stored beside it.
struct entry_stamp {
    std::uint64_t time = 0;
    std::uint32_t aux = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.time, self.aux);
    }
};

struct entry_metadata {
    std::uint64_t size = 0;    // the content's length in bytes
    shared_buffer alias;       // the alias and its terminating zero; null for none
    std::uint64_t expiry = 0;  // absolute, microseconds since 1970; 0 never expires
    entry_stamp xmin;          // xmin.time is the entry's timestamp
    entry_stamp xmax;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.size, self.alias, self.expiry, self.xmin, self.xmax);
    }
};

struct entry_record {
    shared_buffer content;  // null when the content is not held
    entry_metadata metadata;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.content, self.metadata);
    }
};

// Marks kept in bits of xmin.aux.
inline bool has_mark(const entry_metadata& metadata, std::uint32_t mark) noexcept {
    return (metadata.xmin.aux & mark) != 0;
}
inline void set_mark(entry_metadata& metadata, std::uint32_t mark, bool set) noexcept {
    metadata.xmin.aux = set ? (metadata.xmin.aux | mark) : (metadata.xmin.aux & ~mark);
}

// Bit 0 of xmin.aux: the content is Snappy-compressed, as its client sent
// it. The node never expands it; it keeps the mark with the entry (in the
// store, and wherever the entry moves) and hands it out with the content.
constexpr std::uint32_t compressed_content_mark = 0x01;

inline bool is_compressed(const entry_metadata& metadata) noexcept {
    return has_mark(metadata, compressed_content_mark);
}
inline void set_compressed(entry_metadata& metadata, bool compressed) noexcept {
    set_mark(metadata, compressed_content_mark, compressed);
}

// Bit 1 of xmin.aux: the version replaced nothing on the node that holds
// it. A node sets it on a version it writes (or takes as a copy marked so,
// or as a put's write copy where it keeps the key current, never as an
// update's write copy) where it holds nothing of the key, neither an entry
// nor a removal record, in memory or in its store; any version stored over
// something goes without it. Such a version leaves no removal record when
// it expires: no older version of its key is left to refuse
// (kernel/cache.hpp says when that holds). Copies carry the mark as it
// stands.
constexpr std::uint32_t replaced_nothing_mark = 0x02;

inline bool replaced_nothing(const entry_metadata& metadata) noexcept {
    return has_mark(metadata, replaced_nothing_mark);
}
inline void set_replaced_nothing(entry_metadata& metadata, bool marked) noexcept {
    set_mark(metadata, replaced_nothing_mark, marked);
}

// The metadata of an entry that a statement writes: `size` is the content's
// length (0 without content), the alias is shared, `xmin` is (timestamp,
// the compression mark) and `xmax` (0, 0).
inline entry_metadata make_entry_metadata(const shared_buffer& alias, const shared_buffer& content,
                                          std::uint64_t timestamp, std::uint64_t expiry, bool compressed = false) {
    entry_metadata metadata;
    metadata.size = content ? content->size() : 0;
    metadata.alias = alias;
    metadata.expiry = expiry;
    metadata.xmin = {timestamp, compressed ? compressed_content_mark : 0};
    return metadata;
}

}  // namespace kel::network
