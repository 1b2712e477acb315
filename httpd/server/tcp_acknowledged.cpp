#include "httpd/server/tcp_acknowledged.hpp"

// The kernel's own tcp_info, which has the acknowledged byte count that the
// C library's copy lacks. The two headers clash, so this file alone
// includes it.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace http::server3 {

std::optional<std::uint64_t> bytes_acknowledged(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // An older kernel fills a shorter record.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

}  // namespace http::server3
