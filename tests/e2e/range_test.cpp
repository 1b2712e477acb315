// Data follows the ring: entries put into one keld move to the nodes that
// join and own them and are replicated to their successors; with a node
// killed under a steady write load, every acknowledged write stays readable
// and the replicas are filled again. Persistent nodes with a replication
// factor of 2 on loopback; every wait polls an event against a deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace kel {
namespace {

using namespace testing;

std::string alias_of(int i) { return "range entry " + std::to_string(i); }
std::string content_of(int i) { return "content of range entry " + std::to_string(i); }
// The ports of the owner of `key` and of its successor, from the arcs the
// nodes report.
std::pair<std::uint16_t, std::uint16_t> owner_and_replica(const std::vector<chord::arc>& arcs, const id& key) {
    for (const chord::arc& arc : arcs) {
        if (chord::interval{arc.predecessor.id, arc.self.id}.contains(key)) {
            return {arc.self.endpoint.port(), arc.successor.endpoint.port()};
        }
    }
    return {0, 0};
}

// Every alias is held by its owner and the owner's successor; `missing`
// names the first one that is not.
bool placed_on_owners(const std::vector<std::uint16_t>& ports, const std::vector<std::string>& aliases,
                      std::string& missing) {
    std::vector<chord::arc> arcs;
    for (const auto port : ports) {
        const auto arc = ping(port);
        if (!arc) return false;
        arcs.push_back(*arc);
    }
    direct_reader reader;
    for (const std::string& alias : aliases) {
        const auto [owner, replica] = owner_and_replica(arcs, id_of(alias));
        for (const auto port : {owner, replica}) {
            if (!reader.holds(port, alias)) {
                missing = alias + " on " + std::to_string(port);
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<keld_process> start_node(const fs::path& root, std::uint16_t port,
                                         std::optional<std::uint16_t> peer) {
    auto node = std::make_unique<keld_process>(root / std::to_string(port), port,
                                               ring_options(peer, {"--replication", "2", "-r", "db"}));
    EXPECT_TRUE(eventually(seconds(60), [&] { return ping(port).has_value(); })) << port;
    return node;
}

// Whether a line of the node's log holds `first` and, after it, `then`.
bool logged(const keld_process& node, const std::string& first, const std::string& then) {
    std::istringstream log(node.log());
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find(first);
        if (at != std::string::npos && line.find(then, at) != std::string::npos) return true;
    }
    return false;
}

TEST(keld_range, entries_follow_their_owners_when_nodes_join) {
    constexpr int entries = 10000;
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(3);
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt));
    std::vector<std::string> aliases;
    {
        client_handle writer(ports[0]);
        ASSERT_TRUE(writer.connected());
        for (int i = 0; i < entries; ++i) {
            aliases.push_back(alias_of(i));
            ASSERT_EQ(writer.put(aliases.back(), content_of(i)), 0) << aliases.back();
        }
    }
    nodes.push_back(start_node(directory.path(), ports[1], ports[0]));
    nodes.push_back(start_node(directory.path(), ports[2], ports[0]));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));

    std::string missing;
    EXPECT_TRUE(eventually(seconds(300), [&] { return placed_on_owners(ports, aliases, missing); })) << missing;
    const auto any_logged = [&](const std::string& first, const std::string& then) {
        return std::any_of(nodes.begin(), nodes.end(), [&](const auto& node) { return logged(*node, first, then); });
    };
    // The old owner moves the joiner's range to it, unless the joiner has
    // pulled it first.
    EXPECT_TRUE(any_logged("migrated ", " keys to 127.0.0.1:") || any_logged("replicated ", " keys from 127.0.0.1:"))
        << "no move to a joiner logged";
    EXPECT_TRUE(any_logged("replicated ", " with last update ")) << "no replication logged";
    for (const auto port : ports) {
        client_handle reader(port);
        ASSERT_TRUE(reader.connected()) << port;
        for (int i = 0; i < entries; i += 97) EXPECT_EQ(reader.get(alias_of(i)), content_of(i)) << alias_of(i) << " via " << port;
    }

    for (auto& node : nodes) node->signal(SIGINT);
    for (auto& node : nodes) EXPECT_EQ(node->wait_exit(seconds(20)), 0) << node->port();
}

// Puts fresh entries through one node until told to stop, counting those
// the ring acknowledged.
class steady_writer {
public:
    explicit steady_writer(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~steady_writer() { stop(); }

    std::size_t acknowledged_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return acknowledged_.size();
    }
    // Stops the writer and returns the aliases it put successfully.
    std::vector<std::string> stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return acknowledged_;
    }

private:
    void run(std::uint16_t port) {
        client_handle writer(port);
        const auto deadline = steady_clock::now() + seconds(240);
        for (int i = 0; i < 100000 && !stopping_ && steady_clock::now() < deadline; ++i) {
            const std::string alias = "written under load " + std::to_string(i);
            if (writer.put(alias, content_of(i)) != 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            acknowledged_.push_back(alias);
        }
    }

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> acknowledged_;  // guarded by mutex_
    std::thread thread_;
};

TEST(keld_range, a_node_killed_under_write_load_loses_no_acknowledged_write) {
    scoped_test_directory directory;
    const std::vector<std::uint16_t> ports = distinct_ports(3);
    std::vector<std::unique_ptr<keld_process>> nodes;
    nodes.push_back(start_node(directory.path(), ports[0], std::nullopt));
    nodes.push_back(start_node(directory.path(), ports[1], ports[0]));
    nodes.push_back(start_node(directory.path(), ports[2], ports[0]));
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); }));

    steady_writer writer(ports[0]);
    ASSERT_TRUE(eventually(seconds(60), [&] { return writer.acknowledged_count() >= 500; }));
    nodes[2]->kill_now();
    const std::vector<std::uint16_t> survivors{ports[0], ports[1]};
    ASSERT_TRUE(eventually(seconds(180), [&] { return one_ring(survivors); }));
    const std::size_t healed_at = writer.acknowledged_count();
    ASSERT_TRUE(eventually(seconds(60), [&] { return writer.acknowledged_count() >= healed_at + 500; }));
    const std::vector<std::string> acknowledged = writer.stop();

    std::size_t lost = 0;
    for (const auto port : survivors) {
        client_handle reader(port);
        ASSERT_TRUE(reader.connected()) << port;
        for (const std::string& alias : acknowledged) {
            // A node that took over a range answers "try again later" (18)
            // for it until it has pulled it.
            const std::string content = reader.get_once_arrived(alias);
            if (content.rfind("content of range entry ", 0) != 0) {
                ++lost;
                ADD_FAILURE() << alias << " via " << port << ": " << content;
                if (lost > 10) break;
            }
        }
    }
    EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged writes";
    std::string missing;
    EXPECT_TRUE(eventually(seconds(300), [&] { return placed_on_owners(survivors, acknowledged, missing); }))
        << "replica not refilled: " << missing;

    for (auto& node : nodes) node->signal(SIGINT);
    EXPECT_EQ(nodes[0]->wait_exit(seconds(20)), 0);
    EXPECT_EQ(nodes[1]->wait_exit(seconds(20)), 0);
}

}  // namespace
}  // namespace kel
