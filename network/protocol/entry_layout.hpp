// How an entry lies in the LevelDB store; the node, the offline tool and the
// tests read and write it through these functions only. It sits beside the
// wire records it reuses, so that the tool reads stores without the kernel.
//
// Every entry is two records:
//   content record:  key = the identifier as a 256-bit big-endian number
//                    (w3, w2, w1, w0, each 8 bytes big-endian), 32 bytes;
//                    value = the content bytes as given, not compressed.
//   metadata record: key = the same 32 bytes followed by 0x14, 33 bytes;
//                    value = the metadata serialized as on the wire
//                    (serialization::marshal_entry_metadata).
// LevelDB's bytewise order is thus the numeric order of identifiers, and each
// metadata record sorts right after its content record. A record whose key is
// exactly 32 bytes is a content record; any other is taken for metadata.
#pragma once

#include "core/id.hpp"
#include "network/protocol/entry.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::persistence {

constexpr std::size_t content_key_size = 32;
constexpr std::size_t metadata_key_size = 33;
constexpr std::uint8_t metadata_key_suffix = 0x14;

using content_key = std::array<std::uint8_t, content_key_size>;
using metadata_key = std::array<std::uint8_t, metadata_key_size>;

// Reverses the 8 bytes of `value`.
std::uint64_t swap_bytes64(std::uint64_t value) noexcept;

content_key make_content_key(const id& key) noexcept;
metadata_key make_metadata_key(const id& key) noexcept;

inline bool is_content_key(std::size_t key_size) noexcept { return key_size == content_key_size; }

// The identifier of either record of an entry.
// REQUIRES: `key` points at least content_key_size bytes.
id key_to_id(const std::uint8_t* key) noexcept;

// Decodes a metadata record's value. An empty value is generic error 22;
// otherwise the wire reader's error (serialization category, or generic 12
// when the alias cannot be allocated). Bytes after the last field are ignored.
boost::system::error_code decode_metadata(const void* data, std::size_t size,
                                          network::entry_metadata& metadata);

}  // namespace kel::persistence
