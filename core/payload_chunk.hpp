// Payloads travel in pieces of at most 1 MiB: the window into a payload
// that one receive operation fills, and the size of each write that sends
// one.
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

// A completion condition of boost::asio::async_write for a payload of
// `total` bytes: each write takes the piece that starts at the bytes written
// so far and holds min(total - written, 1 MiB) bytes; 0 (done) after an
// error or once everything is written.
struct payload_pieces {
    std::uint64_t total = 0;

    std::size_t operator()(const boost::system::error_code& error, std::size_t written) const noexcept {
        if (error || written >= total) return 0;
        const std::uint64_t left = total - written;
        return static_cast<std::size_t>(left < max_payload_chunk ? left : max_payload_chunk);
    }
};

}  // namespace kel::network
