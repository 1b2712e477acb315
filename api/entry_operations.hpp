// The single-entry operations of a client handle: each turns one call into
// one request to the node that owns the entry (plain reads may go to a node
// holding a replica) and answers a client status code.
//
// Every operation answers 28 for a null or closed handle, 24 for a null or
// empty alias, 27 when the handle knows no node; writes and removals refuse
// aliases with the reserved prefix (29), reads accept them. Contents handed
// out by pointer belong to the handle's buffer registry until released.
// Expiry times are microseconds since 1970, 0 for none.
#pragma once

#include "network/handle/api_handle.hpp"
#include "network/handle/compressed_content.hpp"
#include "network/protocol/entry.hpp"

#include <cstddef>
#include <cstdint>

namespace kel::api {

int put(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry);
int update(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry);

// `size` holds the capacity of `content` on entry and receives the content's
// size; 11 when `content` is null or too small.
int get(api_handle* handle, const char* alias, void* content, std::size_t* size);
int get_buffer(api_handle* handle, const char* alias, const void** content, std::size_t* size);
int get_metadata(api_handle* handle, const char* alias, network::entry_metadata& metadata);

int get_remove(api_handle* handle, const char* alias, const void** content, std::size_t* size);
// Replaces the content; hands out the previous one.
int get_update(api_handle* handle, const char* alias, const void* content, std::size_t size, std::uint64_t expiry,
               const void** previous, std::size_t* previous_size);
// Replaces the content when it equals `comparand`; hands out the content the
// entry had before.
int compare_and_swap(api_handle* handle, const char* alias, const void* content, std::size_t size,
                     const void* comparand, std::size_t comparand_size, std::uint64_t expiry,
                     const void** previous, std::size_t* previous_size);

int remove(api_handle* handle, const char* alias);
int remove_if(api_handle* handle, const char* alias, const void* comparand, std::size_t comparand_size);
int expires_at(api_handle* handle, const char* alias, std::uint64_t expiry);

// Shared with batches, which read the same replies.
// Reads a node_reply_content into `out`, expanding it when the reply's value
// marks it compressed; an error reply is mapped, anything else is 16.
api_handle::reply_interpreter content_reply(received_content& out);
// Hands `content` out by pointer; the handle's registry keeps its buffer.
// 16 for an empty content.
int hand_out(api_handle& handle, const received_content& content, const void** data, std::size_t* size);

}  // namespace kel::api
