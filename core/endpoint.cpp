#include "core/endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <type_traits>

namespace kel::network {
namespace {

namespace ip = boost::asio::ip;

// The light endpoint type of the headers is the socket layer's own.
static_assert(std::is_same_v<tcp_endpoint, ip::tcp::endpoint>);

boost::system::error_code invalid_argument() {
    return make_error_code(boost::system::errc::invalid_argument);
}

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as less than
// 0x80.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Splits `text` into host and port; false when it has neither form.
bool split_endpoint(std::string_view text, std::string& host, std::uint16_t& port) {
    std::size_t next = 0;
    const bool bracketed = !text.empty() && text[0] == '[';
    const char host_end = bracketed ? ']' : ':';
    if (bracketed) ++next;
    const std::size_t host_begin = next;
    while (next < text.size() && text[next] != host_end && is_ascii(text[next])) ++next;
    // Refuses an empty host, a missing end character and a scan stopped by a non-ASCII byte.
    // Without brackets the first ':' ends the host, so "::1:2836" has an empty one.
    if (next == host_begin || next == text.size() || text[next] != host_end) return false;
    host.assign(text.substr(host_begin, next - host_begin));
    if (bracketed && (++next == text.size() || text[next] != ':')) return false;
    ++next;  // ':'

    const std::size_t digits = next;
    std::uint32_t number = 0;
    while (next < text.size() && text[next] >= '0' && text[next] <= '9') {
        number = number * 10 + static_cast<std::uint32_t>(text[next++] - '0');
        // Checked after each digit, so the number never exceeds 655359 and a long run of digits
        // cannot overflow 32 bits.
        if (number > 65535) return false;
    }
    if (next == digits) return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace

boost::system::error_code parse_endpoint(std::string_view text, ip::tcp::endpoint& endpoint) {
    std::string host;
    std::uint16_t port = 0;
    if (!split_endpoint(text, host, port)) {
        endpoint = ip::tcp::endpoint();
        return invalid_argument();
    }
    return resolve_endpoint(host, port, endpoint);
}

boost::system::error_code resolve_endpoint(const std::string& host, std::uint16_t port,
                                           ip::tcp::endpoint& endpoint) {
    // Cleared first, so that each error return below leaves the unspecified endpoint.
    endpoint = ip::tcp::endpoint();
    if (host.empty()) return invalid_argument();

    boost::system::error_code error;
    const ip::address literal = ip::make_address(host, error);
    if (!error) {
        endpoint = ip::tcp::endpoint(literal, port);
        return {};
    }

    boost::asio::io_context context(1);
    ip::tcp::resolver resolver(context);
    // The service is left empty because the port is known already and is joined to the address
    // found. The call also overwrites the error left by the literal attempt.
    const auto results = resolver.resolve(host, "", ip::tcp::resolver::address_configured, error);
    if (error) return error;
    // getaddrinfo reports a name without addresses as an error; keep the
    // empty answer from passing as success all the same.
    if (results.empty()) return boost::asio::error::host_not_found;
    endpoint = ip::tcp::endpoint(results.begin()->endpoint().address(), port);
    return {};
}

std::string endpoint_to_string(const ip::tcp::endpoint& endpoint) {
    const ip::address& address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    // Brackets keep the colons of the address apart from the one before the port, as
    // split_endpoint expects.
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace kel::network
