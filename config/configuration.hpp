// Everything keld can be told at start-up, as one plain value.
//
// A configuration is a `local` section (what belongs to this node alone) and a
// `global` section (what the nodes of one ring share). Default construction
// gives the built-in defaults; the node identifier (all zero) and the cache's
// byte limit (0) are placeholders that validation fills in. Records own all
// their storage: copies share nothing.
#pragma once

#include "core/id.hpp"
#include "core/log/config.hpp"
#include "core/tcp_endpoint.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::config {

struct user {
    bool daemon = false;  // detach from the console
};

struct network {
    network();

    std::uint32_t server_sessions = 100000;  // sessions per partition
    std::uint32_t partitions_count;          // the machine's recommended thread count
    std::chrono::microseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::microseconds client_timeout = std::chrono::seconds(60);  // requests to other nodes
    tcp_endpoint listen_on;                                               // 127.0.0.1:2836
};

// The node-stop reasons that end the process at once (a crash, the
// terminate path) instead of stopping the node in order. An empty word
// matches no request; the defaults are the words nodes have always answered.
struct stop_words {
    std::string crash = "tumblefoxglade";
    std::string terminate = "wobblequillmarkest";
};

struct chord {
    kel::id node_id;  // all zero: derive it from listen_on
    bool no_stabilization = false;
    std::vector<tcp_endpoint> bootstrapping_peers;  // in the order given
    config::stop_words stop_words;
};

struct depot {
    bool transient = false;  // entries in memory only
    bool sync = false;       // every disk write synchronous
    boost::filesystem::path root = "db";
    std::uint32_t replication_factor = 1;
    std::uint64_t max_bytes = 0;  // 0: no limit
};

struct limiter {
    std::uint64_t max_in_entries_count = 100000;
    std::uint64_t max_bytes = 0;  // 0: half the physical memory
};

struct local {
    config::user user;
    config::logger logger;
    config::network network;
    config::chord chord;
};

struct global {
    config::depot depot;
    config::limiter limiter;
};

struct configuration {
    config::local local;
    config::global global;
};

// Whether two nodes' configurations fit the same ring: equal replication
// factor and equal transient flag; nothing else is compared.
bool ring_compatible(const configuration& a, const configuration& b);

}  // namespace kel::config
