// The request records: what a request target asks for, with its values.
// The URL grammar makes them, the dispatch hands each to its handler.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace kel::www {

using endpoint = boost::asio::ip::tcp::endpoint;
// System-clock time in 100 ns ticks: a signed 64-bit count that spans every
// year the URL grammar can write (nanoseconds would end in 2262).
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using time_point = std::chrono::time_point<std::chrono::system_clock, ticks>;

// "/view", "/view/<path>": a static file under the document root.
struct serve_file {
    boost::filesystem::path file;
};

// The node routes: `daemon` is the node asked, `callback` the JSONP function
// (empty for plain JSON).
struct status {
    endpoint daemon;
    std::string callback;
};
struct cluster_status {
    endpoint daemon;
    std::string callback;
};
struct past_statuses {
    endpoint daemon;
    time_point start;
    time_point end;
    std::string callback;
};
struct cluster_past_statuses {
    endpoint daemon;
    time_point start;
    time_point end;
    std::string callback;
};
struct config {
    endpoint daemon;
    std::string callback;
};
struct get {
    endpoint daemon;
    std::string alias;
    std::string callback;
};
struct topology {
    endpoint daemon;
    std::string callback;
};
struct cluster_topology {
    endpoint daemon;
    std::string callback;
};
struct resolve {
    boost::asio::ip::address address;
    std::string callback;
};
// A target that no route accepts.
struct unknown {};

// The position of a record is its kind number.
using request = boost::variant<serve_file, status, cluster_status, past_statuses, cluster_past_statuses, config, get,
                               topology, cluster_topology, resolve, unknown>;

}  // namespace kel::www
