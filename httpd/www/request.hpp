// The request records: what a request target asks for, with its values.
// The URL grammar makes them, the dispatch hands each to its handler.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

#include <chrono>
#include <string>

namespace kel::www {

using endpoint = boost::asio::ip::tcp::endpoint;
using time_point = std::chrono::system_clock::time_point;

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
