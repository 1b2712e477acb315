// kel::tcp_endpoint, the TCP endpoint type without Asio's socket machinery.
//
// boost::asio::ip::tcp::endpoint is basic_endpoint<tcp>. <ip/tcp.hpp> brings
// sockets, acceptors, resolvers and the io_context with it; a header that
// only stores or passes endpoints needs none of that, so it includes this
// one. basic_endpoint<P> holds an address and a port and uses P only inside
// member function bodies (protocol() calls P::v4()/P::v6()), so the class is
// complete with `tcp` merely declared. The alias names the very same
// specialization as tcp::endpoint, hence one type and one definition
// wherever <ip/tcp.hpp> is also included (core/endpoint.cpp asserts it).
// A file that calls protocol() or uses sockets includes <ip/tcp.hpp> itself;
// without it such a call does not compile.
#pragma once

#include <boost/asio/ip/basic_endpoint.hpp>

namespace boost::asio::ip {
class tcp;
}  // namespace boost::asio::ip

namespace kel {

using tcp_endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

}  // namespace kel
