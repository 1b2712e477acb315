// Helpers of the end-to-end tests that run keld rings on loopback: the
// options of a joining node, polling for an event against a deadline, the
// ring's shape as the nodes report it, a client handle of the library, a
// reader of the copies each node holds itself and a reader that asks an
// owner.
#pragma once

#include "api/kel_api.h"
#include "api/testing/once_arrived.hpp"
#include "core/testing/alias_id.hpp"
#include "daemon/testing/keld_process.hpp"
#include "network/client/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

namespace fs = boost::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr auto poll_step = std::chrono::milliseconds(200);

// Polls `done` until it holds or `limit` passes.
template <typename Predicate>
inline bool eventually(seconds limit, Predicate done) {
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_step);
    }
    return true;
}

inline tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(make_address("127.0.0.1"), port); }

// The arc a node reports, when it answers.
inline std::optional<chord::arc> ping(std::uint16_t port) {
    boost::asio::io_context loop;
    network::client client(loop, loopback(port), std::chrono::seconds(5));
    bool sent = false;
    const network::reply_result result = client.exchange(chord::chord_request_ping{}, sent);
    if (result.error) return std::nullopt;
    if (const auto* arc = std::get_if<chord::arc>(&result.reply)) return *arc;
    return std::nullopt;
}

// The options of a node that joins the ring through `peer` when given,
// after `options`.
inline std::vector<std::string> ring_options(const std::optional<std::uint16_t>& peer,
                                             std::vector<std::string> options = {"--transient"}) {
    if (peer) {
        options.push_back("--peer");
        options.push_back("127.0.0.1:" + std::to_string(*peer));
    }
    return options;
}

// Whether the nodes at `ports` form exactly one ring: every node answers
// with a valid arc and following the successors from any node visits each
// node once, every successor naming the node before it as its predecessor.
inline bool one_ring(const std::vector<std::uint16_t>& ports) {
    std::map<std::uint16_t, chord::arc> arcs;
    for (const auto port : ports) {
        const auto arc = ping(port);
        if (!arc || !arc->is_valid()) return false;
        arcs[port] = *arc;
    }
    std::set<std::uint16_t> visited;
    std::uint16_t at = ports.front();
    for (std::size_t step = 0; step < ports.size(); ++step) {
        const chord::arc& here = arcs[at];
        const auto next = arcs.find(here.successor.endpoint.port());
        if (next == arcs.end() || next->second.predecessor.id != here.self.id) return false;
        visited.insert(at);
        at = next->first;
    }
    return at == ports.front() && visited.size() == ports.size();
}

class client_handle {
public:
    explicit client_handle(std::uint16_t port) : handle_(kel_open_tcp()) {
        connected_ = handle_ != nullptr && kel_connect(handle_, "127.0.0.1", port) == 0;
    }
    ~client_handle() {
        if (handle_ != nullptr) kel_close(handle_);
    }
    bool connected() const { return connected_; }
    // Bounds every request of the handle from now on.
    bool set_time_out(std::chrono::milliseconds limit) {
        return kel_set_option(handle_, kel_o_operation_timeout, static_cast<int>(limit.count())) == 0;
    }
    // `expiry`: seconds since 1970, 0 for an entry that never expires.
    kel_error_t put(const std::string& alias, const std::string& content, std::time_t expiry = 0) {
        return kel_put(handle_, alias.c_str(), content.data(), content.size(), expiry);
    }
    kel_error_t update(const std::string& alias, const std::string& content, std::time_t expiry = 0) {
        return kel_update(handle_, alias.c_str(), content.data(), content.size(), expiry);
    }
    // Swaps in `content` when the entry holds `comparand`; `previous`
    // receives the content the node held, which equals `comparand` exactly
    // when the swap took place.
    kel_error_t compare_and_swap(const std::string& alias, const std::string& content, const std::string& comparand,
                                 std::time_t expiry, std::string& previous) {
        const void* held = nullptr;
        std::size_t size = 0;
        const kel_error_t status = kel_compare_and_swap(handle_, alias.c_str(), content.data(), content.size(),
                                                        comparand.data(), comparand.size(), expiry, &held, &size);
        if (status != 0) return status;
        previous.assign(static_cast<const char*>(held), size);
        kel_free_buffer(handle_, held);
        return status;
    }
    kel_error_t remove(const std::string& alias) { return kel_remove(handle_, alias.c_str()); }
    std::string get(const std::string& alias) {
        const void* content = nullptr;
        std::size_t size = 0;
        const kel_error_t status = kel_get_buffer(handle_, alias.c_str(), &content, &size);
        if (status != 0) return "status " + std::to_string(status);
        std::string result(static_cast<const char*>(content), size);
        kel_free_buffer(handle_, content);
        return result;
    }
    // The answer once the ring no longer says "try again later" (18), as a
    // node does for a range it is still pulling; 18 when `limit` passes.
    std::string get_once_arrived(const std::string& alias, seconds limit = seconds(60)) {
        std::string answer;
        eventually(limit, [&] {
            answer = get(alias);
            return answer != "status " + std::to_string(kel_e_unstable_cluster);
        });
        return answer;
    }

private:
    kel_handle_t handle_;
    bool connected_ = false;
};

// One connection per node, opened on first use and again after a failure.
class node_connections {
public:
    explicit node_connections(seconds time_out) : time_out_(time_out) {}

    network::reply_result exchange(std::uint16_t port, const chord::chord_message& request) {
        auto& client = clients_[port];
        if (!client) client = std::make_unique<network::client>(loop_, loopback(port), time_out_);
        bool sent = false;
        network::reply_result result = client->exchange(request, sent);
        if (result.error) client.reset();
        return result;
    }

private:
    const seconds time_out_;
    boost::asio::io_context loop_;
    std::map<std::uint16_t, std::unique_ptr<network::client>> clients_;
};

// The content a carried reply holds, if it holds one.
inline std::optional<std::string> carried_content(const chord::chord_carrier_reply& carried) {
    const auto* content = std::get_if<network::node_reply_content>(&carried.reply);
    if (content == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(content->content.data()), content->content.size());
}

// Asks nodes directly, without the ownership check, for the copy of an alias
// they hold themselves.
class direct_reader {
public:
    // The content of the node's own copy; none when it holds none or does
    // not answer.
    std::optional<std::string> copy(std::uint16_t port, const std::string& alias) {
        const network::reply_result result = connections_.exchange(
            port, chord::chord_carrier_request(node_info{}, id_of(alias), chord::carrier_flags::skip_interval_check,
                                               network::node_request_get{}, 1, 0, 0));
        if (result.error) return std::nullopt;
        const auto* carried = std::get_if<chord::chord_carrier_reply>(&result.reply);
        if (carried == nullptr) return std::nullopt;
        return carried_content(*carried);
    }
    bool holds(std::uint16_t port, const std::string& alias) { return copy(port, alias).has_value(); }

private:
    node_connections connections_{seconds(5)};
};

// Asks a node for an alias as its owner: a plain read, without the flags of
// a copy's read, so that the node checks its range and what is arriving.
class owner_reader {
public:
    explicit owner_reader(seconds time_out) : connections_(time_out) {}

    // The content, or what came instead: "refused: ...", "answered: ...",
    // "no answer: ...".
    std::string read(std::uint16_t owner, const std::string& alias) {
        const network::reply_result result = connections_.exchange(
            owner, chord::chord_carrier_request(node_info{}, id_of(alias), 0, network::node_request_get{}, 1, 0, 0));
        if (result.error) return "no answer: " + result.error.message();
        if (const auto* refusal = chord::get_error_reply(&result.reply)) return "refused: " + refusal->message();
        const auto* carried = std::get_if<chord::chord_carrier_reply>(&result.reply);
        if (carried == nullptr) return "unexpected reply";
        if (const auto* error = std::get_if<network::node_reply_error>(&carried->reply)) {
            return "answered: " + error->error.message();
        }
        return carried_content(*carried).value_or("no content");
    }

private:
    node_connections connections_;
};

}  // namespace kel::testing
