// The ring's upkeep against real keld processes on loopback: a quiet ring
// closes over a killed node within seconds once traffic meets the gap, a
// frozen node (SIGSTOP) stalls neither the routing of keys it does not own
// nor, for long, that of its own keys, and a forged predecessor notice
// changes nothing a client sees. Every wait polls an event against a
// deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "network/protocol/messages.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;

std::unique_ptr<keld_process> start_node(const fs::path& root, std::uint16_t port, std::optional<std::uint16_t> peer,
                                         const std::string& replication) {
    auto node = std::make_unique<keld_process>(root / std::to_string(port), port,
                                               ring_options(peer, {"--replication", replication, "-r", "db"}));
    EXPECT_TRUE(eventually(seconds(60), [&] { return ping(port).has_value(); })) << port;
    return node;
}

// A ring of `count` nodes joined through the first, once it is one ring.
std::vector<std::unique_ptr<keld_process>> start_ring(const fs::path& root, const std::vector<std::uint16_t>& ports,
                                                      const std::string& replication) {
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(root, ports[0], std::nullopt, replication));
    for (std::size_t i = 1; i < ports.size(); ++i) nodes.push_back(start_node(root, ports[i], ports[0], replication));
    EXPECT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));
    return nodes;
}

std::map<std::uint16_t, chord::arc> arcs_of(const std::vector<std::uint16_t>& ports) {
    std::map<std::uint16_t, chord::arc> arcs;
    for (const auto port : ports) {
        if (const auto arc = ping(port)) arcs[port] = *arc;
    }
    return arcs;
}

std::uint16_t owner_port(const std::map<std::uint16_t, chord::arc>& arcs, const std::string& alias) {
    for (const auto& [port, arc] : arcs) {
        if (arc.is_responsible_for(id_of(alias))) return port;
    }
    return 0;
}

void stop_all(std::vector<std::unique_ptr<keld_process>>& nodes) {
    for (auto& node : nodes) node->signal(SIGCONT);
    for (auto& node : nodes) node->signal(SIGINT);
    for (auto& node : nodes) node->wait_exit(seconds(30));
}

// Puts through one node with a fresh handle each time (no owner known in
// advance), until told to stop.
class steady_writer {
public:
    explicit steady_writer(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~steady_writer() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(std::uint16_t port) {
        client_handle writer(port);
        for (int i = 0; i < 1000000 && !stopping_; ++i) writer.put("steady " + std::to_string(i), "content");
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Nodes have waited for minutes between stabilization passes after a long
// quiet spell: their wait grows by 30% after every pass that changed nothing
// (1.3^n seconds after about 4.3 × 1.3^n seconds of quiet). After 2 minutes
// each node's next pass is up to about 28 s away, so a ring healing only on
// its own schedule closes over a killed node after the later of the two
// neighbours' passes: within 10 s in about one run in eight. Traffic that
// meets the gap (a write forwarded to the dead node as replica, a refused
// notice from the dead node's predecessor) starts the passes at once: the
// ring closes within 10 s.
TEST(keld_ring_upkeep, a_quiet_ring_closes_over_a_killed_node_within_ten_seconds_of_traffic) {
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(4);
    auto nodes = start_ring(directory.path(), ports, "2");
    ASSERT_TRUE(one_ring(ports));
    {
        client_handle writer(ports[0]);
        ASSERT_TRUE(writer.connected());
        // The nodes' ranges may still be arriving: a put is tried again.
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(once_arrived([&] { return writer.put("before " + std::to_string(i), "content"); }), 0);
        }
    }
    // The quiet spell itself is what is tested: nothing happens in it to wait for.
    std::this_thread::sleep_for(std::chrono::minutes(2));
    ASSERT_TRUE(one_ring(ports));

    nodes[2]->kill_now();
    const auto killed_at = steady_clock::now();
    const std::vector<std::uint16_t> survivors{ports[0], ports[1], ports[3]};
    steady_writer writer(ports[0]);
    const bool closed = eventually(seconds(10), [&] { return one_ring(survivors); });
    const auto took = duration_cast<seconds>(steady_clock::now() - killed_at).count();
    writer.stop();
    EXPECT_TRUE(closed) << "the ring was still open " << took << " s after the kill";
    if (!closed) {
        EXPECT_TRUE(eventually(seconds(300), [&] { return one_ring(survivors); }));
        std::cout << "closed " << duration_cast<seconds>(steady_clock::now() - killed_at).count()
                  << " s after the kill\n";
    }
    stop_all(nodes);
}

struct timed_put {
    std::string alias;
    kel_error_t status;
    std::chrono::milliseconds took;
};

timed_put put_with_fresh_handle(std::uint16_t port, const std::string& alias) {
    const auto start = steady_clock::now();
    client_handle handle(port);
    const kel_error_t status = handle.connected() ? handle.put(alias, "content") : -1;
    return {alias, status, duration_cast<std::chrono::milliseconds>(steady_clock::now() - start)};
}

// With one node frozen, a client entering the ring two hops before it has
// its keys routed at once, even while lookups of the frozen node's keys are
// under way through the same node; those lookups end within a few seconds
// instead of the 60-second request time-out.
TEST(keld_ring_upkeep, a_frozen_node_stalls_neither_other_keys_nor_its_own_for_long) {
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(4);
    auto nodes = start_ring(directory.path(), ports, "1");
    ASSERT_TRUE(one_ring(ports));

    // entry -> predecessor -> frozen: keys of the entry node and of its
    // successor are found without asking the frozen node.
    const auto arcs = arcs_of(ports);
    const std::uint16_t frozen = ports[1];
    const std::uint16_t predecessor = arcs.at(frozen).predecessor.endpoint.port();
    const std::uint16_t entry = arcs.at(predecessor).predecessor.endpoint.port();
    ASSERT_NE(entry, frozen);
    std::vector<std::string> frozen_keys, other_keys;
    for (int i = 0; frozen_keys.size() < 4 || other_keys.size() < 12; ++i) {
        const std::string alias = "frozen case " + std::to_string(i);
        const std::uint16_t owner = owner_port(arcs, alias);
        if (owner == frozen && frozen_keys.size() < 4) frozen_keys.push_back(alias);
        if ((owner == entry || owner == predecessor) && other_keys.size() < 12) other_keys.push_back(alias);
    }

    // A fresh ring answers writes "try again later" while its ranges
    // arrive (reads only until each node's successor has taken it back):
    // the freeze comes once every node takes a write of its own range.
    {
        client_handle writer(entry);
        for (const std::uint16_t port : ports) {
            std::string probe;
            for (int i = 0; probe.empty(); ++i) {
                const std::string alias = "arrival probe " + std::to_string(i);
                if (owner_port(arcs, alias) == port) probe = alias;
            }
            ASSERT_EQ(once_arrived([&] { return writer.put(probe, "probe"); }), 0) << probe;
        }
    }

    ASSERT_TRUE(nodes[1]->signal(SIGSTOP));
    std::vector<timed_put> frozen_puts;
    std::atomic<bool> others_done{false};
    std::thread frozen_writer([&] {
        for (const auto& alias : frozen_keys) {
            if (others_done) break;
            frozen_puts.push_back(put_with_fresh_handle(entry, alias));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& alias : other_keys) {
        const timed_put put = put_with_fresh_handle(entry, alias);
        EXPECT_EQ(put.status, 0) << alias;
        EXPECT_LT(put.took, seconds(10)) << alias << " took " << put.took.count() << " ms";
        if (put.took >= seconds(30)) break;  // the rest would wait as long
    }
    others_done = true;
    frozen_writer.join();
    EXPECT_FALSE(frozen_puts.empty());
    for (const auto& put : frozen_puts) {
        // Refused, or taken by the frozen node's successor once the ring
        // closed around it; either way well within the client's time-out.
        EXPECT_LT(put.took, seconds(30)) << put.alias << " took " << put.took.count() << " ms, status "
                                         << put.status;
    }
    stop_all(nodes);
}

// Sends a "predecessor changed" notice naming `claimed` to the node at
// `port`, as any peer may.
bool send_predecessor_notice(std::uint16_t port, const node_info& claimed) {
    boost::asio::io_context loop;
    network::client client(loop, loopback(port), std::chrono::seconds(5));
    bool sent = false;
    const auto result = client.exchange(chord::chord_request_predecessor_changed{claimed}, sent);
    return !result.error;
}

// A notice naming a node between the true predecessor and the node (a
// port nobody listens on, or a live node's port under another id) would,
// if adopted, make the node refuse most of its range.
TEST(keld_ring_upkeep, a_forged_predecessor_notice_changes_nothing_a_client_sees) {
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(3);
    auto nodes = start_ring(directory.path(), ports, "1");
    ASSERT_TRUE(one_ring(ports));

    const auto arcs = arcs_of(ports);
    const std::uint16_t target = ports[0];
    const chord::arc own = arcs.at(target);
    std::vector<std::string> aliases;
    client_handle writer(ports[1]);
    ASSERT_TRUE(writer.connected());
    for (int i = 0; aliases.size() < 300; ++i) {
        const std::string alias = "forged case " + std::to_string(i);
        if (owner_port(arcs, alias) != target) continue;
        ASSERT_EQ(once_arrived([&] { return writer.put(alias, "content"); }), 0) << alias;
        aliases.push_back(alias);
    }

    const id just_before = own.self.id - id{1, 0, 0, 0};
    const struct {
        const char* name;
        node_info claimed;
    } forgeries[] = {
        {"nobody listening", {just_before, loopback(free_port())}},
        {"a live node under another id", {just_before, own.successor.endpoint}},
    };
    for (const auto& forgery : forgeries) {
        ASSERT_TRUE(send_predecessor_notice(target, forgery.claimed)) << forgery.name;
        std::size_t refused = 0;
        client_handle reader(ports[1]);
        ASSERT_TRUE(reader.connected());
        for (const auto& alias : aliases) {
            if (reader.get(alias) != "content") ++refused;
        }
        EXPECT_EQ(refused, 0u) << forgery.name << ": of " << aliases.size();
        const auto after = ping(target);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->predecessor.id, own.predecessor.id) << forgery.name;
    }
    stop_all(nodes);
}

}  // namespace
}  // namespace kel
