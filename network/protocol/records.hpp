// Whole records serialized into one contiguous buffer, without a frame: the
// entry record and entry metadata that the kernel stores and sends, the node
// statistics snapshot, and the identifier and alias lists that range and
// prefix statements return. They become contents or persisted values.
//
// Writers resize the destination to the exact encoded size and fill it; they
// fail only when memory runs out (generic error 12), and then hand nothing
// partial to the caller. Readers take an input window and stop at the first
// failing field; bytes after the record are left in the window.
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"
#include "network/protocol/entry.hpp"
#include "network/protocol/node_status.hpp"
#include "network/protocol/wire/windows.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kel::serialization {

using error_code = boost::system::error_code;

error_code marshal_entry_record(const network::entry_record& record, buffer<scalable_allocator>& destination);
error_code marshal_entry_metadata(const network::entry_metadata& metadata,
                                  buffer<scalable_allocator>& destination);
error_code marshal_node_status(const node_status& status, buffer<scalable_allocator>& destination);
error_code marshal_id_list(const std::vector<id>& ids, buffer<scalable_allocator>& destination);
error_code marshal_alias_list(const std::vector<std::string>& aliases,
                              buffer<scalable_allocator>& destination);

// Serializes the metadata into a buffer of its own and passes the bytes to
// `store`, whose result it returns; the bytes live until `store` returns.
using store_callback = std::function<error_code(const std::uint8_t* data, std::size_t size)>;
error_code store_entry_metadata(const network::entry_metadata& metadata, const store_callback& store);

error_code unmarshal_entry_record(input_window& in, network::entry_record& record);
error_code unmarshal_entry_metadata(input_window& in, network::entry_metadata& metadata);
error_code unmarshal_node_status(input_window& in, node_status& status);
error_code unmarshal_id_list(input_window& in, std::vector<id>& ids);
error_code unmarshal_alias_list(input_window& in, std::vector<std::string>& aliases);

}  // namespace kel::serialization
