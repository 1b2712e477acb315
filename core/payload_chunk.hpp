// The window into a payload that one receive operation fills.
#pragma once

#include "core/buffer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel::network {

constexpr std::uint64_t max_payload_chunk = 1048576;

// The window of `payload` that starts `offset` bytes in and holds
// min(total - offset, 1 MiB) bytes; empty when offset equals total. The
// offset and total come from a peer's length, so they are checked: an offset
// past the total, or a total past the payload's size, gives the
// serialization error inconsistent_result and an empty window. The caller
// keeps its own reference to the payload while it uses the window.
boost::asio::mutable_buffer next_payload_chunk(const shared_buffer& payload, std::uint64_t offset,
                                               std::uint64_t total, boost::system::error_code& error);

}  // namespace kel::network
