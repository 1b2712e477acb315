// What the peer of a TCP connection acknowledged, as the kernel counts it.
#pragma once

#include <cstdint>
#include <optional>

namespace http::server3 {

// Bytes the peer of the connected TCP socket `socket` acknowledged since the
// connection began; empty when the kernel cannot tell.
std::optional<std::uint64_t> bytes_acknowledged(int socket);

}  // namespace http::server3
