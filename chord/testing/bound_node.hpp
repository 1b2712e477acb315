// For tests of a node's arrival: node 50, bound to 127.0.0.1:3000 and
// alone, with a store stand-in (the keys in `pulls.held`) and every pull it
// starts recorded for the test to end, and every copy it keeps; and its
// successor, answering the node's questions about one entry and, when asked
// to, its pings.
#pragma once

#include "chord/node.hpp"
#include "chord/testing/ids.hpp"
#include "config/configuration.hpp"
#include "core/errors.hpp"
#include "network/protocol/records.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace kel::testing {

inline config::configuration configuration_with(const id& node_id, std::uint32_t replication_factor = 1) {
    config::configuration c;
    c.local.chord.node_id = node_id;
    c.global.depot.replication_factor = replication_factor;
    return c;
}

// The pulls a node starts for its arriving range, each ended by the test.
struct recorded_pulls {
    struct pull {
        chord::arrival_source source;
        chord::interval range;
        std::function<void(chord::arrival_outcome)> done;
    };
    std::vector<pull> started;
    std::vector<id> held;
    std::vector<id> records;  // removal records the store keeps: no live entry
    std::vector<id> kept;     // copies stored on the way, also added to `held`
    bool stored_before = true;

    void attach(chord::node& ring) {
        chord::node::arrival_hooks hooks;
        hooks.holds_entry = [this](const id& key) { return std::find(held.begin(), held.end(), key) != held.end(); };
        hooks.pull = [this](const chord::arrival_source& source, const chord::interval& range,
                            std::function<void(chord::arrival_outcome)> done) {
            started.push_back({source, range, std::move(done)});
            return boost::system::error_code();
        };
        hooks.keep_copy = [this](const id& key, network::entry_record) {
            kept.push_back(key);
            held.push_back(key);
            return boost::system::error_code();
        };
        hooks.holds_anything = [this] { return stored_before || !held.empty() || !records.empty(); };
        ring.set_arrival_hooks(std::move(hooks));
    }

    // Ends every pull started so far with `outcome`, then forgets them.
    void end_all(chord::arrival_outcome outcome) {
        std::vector<pull> ending;
        ending.swap(started);
        for (pull& p : ending) p.done(outcome);
    }
};

struct bound_node {
    explicit bound_node(std::uint32_t replication_factor = 1)
        : configuration(configuration_with(top_id(50), replication_factor)) {
        pulls.attach(ring);
        EXPECT_FALSE(ring.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3000)));
    }

    // Node 50 between predecessor 30 and successor 90, holding its range
    // and, until its predecessor's word, no copies.
    void place_between_30_and_90() {
        ring.set_successor(top_node(90, 2));
        node_info previous;
        ASSERT_TRUE(ring.predecessor_changed(top_node(30, 1), previous));
    }

    const config::configuration configuration;
    chord::node ring{configuration};
    recorded_pulls pulls;
};

// Node 90 as node 50's successor: it answers a question about one entry
// (its metadata, or the entry) for a key in `holds`, a refusal other than
// "not found" for one in `cannot_tell`, and "not found" otherwise; it
// refuses a listing that ends at a key of `arriving` (its own range arrives
// there) and answers any other with no keys. While `answers_pings`, its
// ping names `named_predecessor` and `named_successor`, and a ping to any
// other endpoint is answered by node 30 naming node 50 as its successor.
// Any other request finds nobody there.
class entry_peer final : public chord::peer_transport {
public:
    entry_peer() { EXPECT_FALSE(serialization::marshal_entry_record(network::entry_record{}, record_)); }

    std::set<id> holds;
    std::set<id> cannot_tell;
    std::set<id> arriving;
    bool answers_pings = false;
    node_info named_predecessor = top_node(50, 3000);
    node_info named_successor = top_node(10, 4);

    network::reply_result exchange(const boost::asio::ip::tcp::endpoint& peer, const chord::chord_message& request,
                                   const chord::stop_signal&, std::chrono::milliseconds) override {
        if (std::holds_alternative<chord::chord_request_ping>(request) && answers_pings) {
            if (peer.port() == 2) return {{}, chord::arc{named_predecessor, top_node(90, 2), named_successor}, {}};
            return {{}, chord::arc{top_node(10, 4), top_node(30, 1), top_node(50, 3000)}, {}};
        }
        const auto* carrier = std::get_if<chord::chord_carrier_request>(&request);
        std::optional<network::node_message> answer;
        if (carrier != nullptr) answer = answer_to(*carrier);
        if (!answer) return {boost::asio::error::connection_refused, {}, {}};
        return {{}, chord::chord_carrier_reply{carrier->sender, 0, std::move(*answer)}, {}};
    }
    void forget(const boost::asio::ip::tcp::endpoint&) override {}
    boost::system::error_code send_async(const boost::asio::ip::tcp::endpoint&, network::forwarded_request) override {
        return boost::asio::error::operation_not_supported;
    }

private:
    static network::node_message refusal(boost::system::error_code error) { return network::node_reply_error{error}; }

    std::optional<network::node_message> answer_to(const chord::chord_carrier_request& carrier) const {
        if (const auto* listing = std::get_if<network::node_request_get_range>(&carrier.request)) {
            if (arriving.count(listing->range.end) != 0) return refusal(make_error_code(chord_error::ring_unstable));
            return network::node_reply_content{slice(no_keys_.data(), no_keys_.size())};
        }
        const bool whole = std::holds_alternative<network::node_request_get_with_metadata>(carrier.request);
        if (!whole && !std::holds_alternative<network::node_request_get_metadata>(carrier.request)) return std::nullopt;
        if (cannot_tell.count(carrier.target) != 0) return refusal(make_error_code(chord_error::ring_unstable));
        if (holds.count(carrier.target) == 0) return refusal(make_error_code(kernel_error::not_found));
        if (whole) return network::node_reply_content{slice(record_.data(), record_.size())};
        return network::node_reply_content{};
    }

    buffer<scalable_allocator> record_;  // an entry record, for every held key
    buffer<scalable_allocator> no_keys_ = [] {
        buffer<scalable_allocator> bytes;
        EXPECT_FALSE(serialization::marshal_id_list({}, bytes));
        return bytes;
    }();
};

}  // namespace kel::testing
