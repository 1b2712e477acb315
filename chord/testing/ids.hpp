// For tests: ring identifiers set by their highest (and lowest) 64 bits, and
// node records at such identifiers.
#pragma once

#include "core/id.hpp"
#include "core/node_info.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace kel::testing {

inline id top_id(std::uint64_t top, std::uint64_t low = 0) { return id{low, 0, 0, top}; }

// The node at top_id(top), listening on 127.0.0.1:port.
inline node_info top_node(std::uint64_t top, std::uint16_t port) {
    return node_info{top_id(top), tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), port)};
}

}  // namespace kel::testing
