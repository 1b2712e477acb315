// A frozen node (SIGSTOP: its socket still accepts, it never answers) under
// a client load of writes and reads through its predecessor and through
// another node of a ring of five persistent nodes with a replication factor
// of 2. While it is frozen, no operation on an entry of a live owner may
// take longer than frozen_stall_bound, nor fail in more than that many
// seconds of the freeze, although the clients wait far longer for an
// answer: the nodes, not the clients' time-out, end the wait. The ring must
// route around the frozen node while it is frozen, take it back once it
// runs again, and keep every acknowledged write.
//
// The load leaves out the frozen node's own entries: a client sends them
// to the frozen node itself, where only its own time-out ends the wait.
// For the same reason the predecessor's entries, whose copies the frozen
// node holds, are read from their owner directly (as the library does when
// its read at a copy fails), never through the library's choice of a copy.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

#include <algorithm>
#include <csignal>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t frozen_ring_size = 5;
// The longest a node holds a client because of a frozen peer is 5 s: a copy
// of a write waits at most a ring question's time limit for the successor,
// and once the peer has failed, at most the 2 s probe, until the ring has
// routed around it (a few seconds later: the predecessor's next pass). No
// node refuses requests meanwhile beyond the moment its neighbour changes.
// The rest is margin for a loaded machine.
constexpr milliseconds frozen_stall_bound{8000};
// Far above the bound, so that a wait the nodes do not end shows.
constexpr milliseconds client_time_out{20000};
constexpr seconds freeze_length{25};

struct timed_operation {
    steady_clock::time_point start;
    milliseconds took;
    bool failed;
    std::string what;  // the operation, its alias and its outcome
};

// Clients that each write fresh entries through one node and read back the
// last entry whose write was acknowledged, every operation timed, until
// stopped.
class timed_load {
public:
    // `owners` maps every node's port to its arc; entries of `frozen` are
    // left out and those of `frozen_predecessor` are read from it directly.
    timed_load(const std::vector<std::uint16_t>& entries, std::map<std::uint16_t, chord::arc> owners,
               std::uint16_t frozen, std::uint16_t frozen_predecessor)
        : owners_(std::move(owners)), frozen_(frozen), predecessor_(frozen_predecessor) {
        for (std::size_t c = 0; c < 8; ++c) {
            clients_.emplace_back([this, c, port = entries[c % entries.size()]] { run(c, port); });
        }
    }
    ~timed_load() { stop(); }

    void stop() {
        stopping_ = true;
        for (auto& client : clients_) {
            if (client.joinable()) client.join();
        }
    }

    std::vector<timed_operation> operations() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return operations_;
    }
    std::vector<written_entry> acknowledged() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return acknowledged_;
    }

private:
    std::uint16_t owner_of(const std::string& alias) const {
        for (const auto& [port, arc] : owners_) {
            if (arc.is_responsible_for(id_of(alias))) return port;
        }
        return 0;
    }

    template <typename Operation>
    std::string timed(const std::string& name, const std::string& alias, Operation operation,
                      const std::string& expected) {
        const auto start = steady_clock::now();
        const std::string outcome = operation();
        const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
        const std::lock_guard<std::mutex> lock(mutex_);
        operations_.push_back({start, took, outcome != expected, name + " \"" + alias + "\": " +
                                                                  (outcome == expected ? "ok" : outcome)});
        return outcome;
    }

    void run(std::size_t c, std::uint16_t port) {
        client_handle handle(port);
        if (!handle.connected() || !handle.set_time_out(client_time_out)) return;
        owner_reader direct(duration_cast<seconds>(client_time_out));
        std::optional<written_entry> last;
        for (int i = 0; !stopping_ && i < 1000000; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            const std::string alias = "frozen load " + std::to_string(c) + " " + std::to_string(i);
            const std::uint16_t owner = owner_of(alias);
            if (owner == frozen_) continue;
            const written_entry entry{alias, "content of " + alias};
            const auto put = [&] {
                const kel_error_t status = handle.put(entry.alias, entry.content);
                return status == 0 ? std::string("ok") : "status " + std::to_string(status);
            };
            const bool acknowledged = timed("put", alias, put, "ok") == "ok";
            if (acknowledged) {
                const std::lock_guard<std::mutex> lock(mutex_);
                acknowledged_.push_back(entry);
            }
            if (last) {
                const written_entry& back = *last;
                if (owner_of(back.alias) == predecessor_) {
                    timed("owner get", back.alias, [&] { return direct.read(predecessor_, back.alias); }, back.content);
                } else {
                    timed("get", back.alias, [&] { return handle.get(back.alias); }, back.content);
                }
            }
            // A write that failed may rightly read back as not found.
            if (acknowledged) last = entry;
        }
    }

    const std::map<std::uint16_t, chord::arc> owners_;
    const std::uint16_t frozen_;
    const std::uint16_t predecessor_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<timed_operation> operations_;   // guarded by mutex_
    std::vector<written_entry> acknowledged_;   // guarded by mutex_, the writes whose put was acknowledged
    std::vector<std::thread> clients_;
};

class frozen_node : public keld_cluster {
protected:
    frozen_node() : keld_cluster(frozen_ring_size) {}
};

TEST_F(frozen_node, holds_no_client_of_the_other_nodes_for_more_than_a_few_seconds) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    std::map<std::uint16_t, chord::arc> arcs;
    for (const std::uint16_t port : ports_) {
        const auto arc = ping(port);
        ASSERT_TRUE(arc.has_value()) << port;
        arcs[port] = *arc;
    }
    const std::size_t frozen = 2;
    const std::uint16_t frozen_port = ports_[frozen];
    const std::uint16_t predecessor = arcs.at(frozen_port).predecessor.endpoint.port();
    const std::uint16_t successor = arcs.at(frozen_port).successor.endpoint.port();
    // The other entry node: the one after the frozen node's successor.
    const std::uint16_t other = arcs.at(successor).successor.endpoint.port();
    ASSERT_NE(other, predecessor);

    timed_load load({predecessor, other}, arcs, frozen_port, predecessor);
    // The freeze hits a settled ring: the load has run for two seconds
    // without a failure. Until then the last node to join may still answer
    // "try again later" for the range it pulls, from the node about to be
    // frozen among others, which the freeze would then draw out.
    ASSERT_TRUE(eventually(seconds(60), [&] {
        const auto since = steady_clock::now() - seconds(2);
        const std::vector<timed_operation> operations = load.operations();
        return load.acknowledged().size() >= 100 && !operations.empty() && operations.front().start < since &&
               std::none_of(operations.begin(), operations.end(), [&](const timed_operation& operation) {
                   return operation.failed && operation.start + operation.took >= since;
               });
    })) << "no load, or no two seconds without a failure";

    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    const auto frozen_at = steady_clock::now();
    const std::vector<std::uint16_t> live = ports_without({frozen});
    const bool routed_around = eventually(freeze_length, [&] { return one_ring(live); });
    const auto routed_after = duration_cast<milliseconds>(steady_clock::now() - frozen_at);
    std::this_thread::sleep_until(frozen_at + freeze_length);
    ASSERT_TRUE(node(frozen).signal(SIGCONT));
    const auto resumed_at = steady_clock::now();

    const bool whole_again = eventually(seconds(90), [&] { return one_ring(ports_); });
    load.stop();

    // Every operation that was under way while the node was frozen.
    milliseconds slowest{0};
    std::string slowest_text;
    std::map<long, std::size_t> failures_per_second;
    std::size_t during = 0;
    for (const timed_operation& operation : load.operations()) {
        if (operation.start >= resumed_at || operation.start + operation.took <= frozen_at) continue;
        ++during;
        if (operation.took > slowest) {
            slowest = operation.took;
            slowest_text = operation.what;
        }
        if (!operation.failed) continue;
        const auto second = duration_cast<seconds>(operation.start - frozen_at).count();
        if (failures_per_second[second]++ == 0) std::cout << "first failure at +" << second << " s: " << operation.what << "\n";
    }
    std::cout << during << " operations while frozen, the slowest " << slowest.count() << " ms (" << slowest_text
              << "); failures per second of the freeze:";
    for (const auto& [second, count] : failures_per_second) std::cout << " +" << second << " s: " << count;
    std::cout << "\nrouted around the frozen node after " << routed_after.count() << " ms" << std::endl;

    EXPECT_GT(during, 100u) << "the load stalled";
    EXPECT_LT(slowest.count(), frozen_stall_bound.count()) << slowest_text;
    EXPECT_LE(failures_per_second.size(), static_cast<std::size_t>(duration_cast<seconds>(frozen_stall_bound).count()))
        << "seconds of the freeze with failed operations";
    EXPECT_TRUE(routed_around) << "the ring did not route around the frozen node";
    ASSERT_TRUE(whole_again) << "no ring of all five after the node ran again";

    const std::vector<written_entry> acknowledged = load.acknowledged();
    const std::vector<written_entry> missing = lost_after(seconds(60), acknowledged, ports_);
    std::cout << "acknowledged " << acknowledged.size() << ", lost " << missing.size() << std::endl;
    EXPECT_TRUE(missing.empty()) << "lost, for one: " << missing.front().alias;

    for (auto& node : nodes_) node->signal(SIGINT);
    for (auto& node : nodes_) node->wait_exit(seconds(30));
}

// Two nodes, factor 2: while one stands still, the other keeps answering
// the entries it owns, before and after it finds itself alone on the ring.
class frozen_pair : public keld_cluster {
protected:
    frozen_pair() : keld_cluster(2) {}
};

TEST_F(frozen_pair, the_live_node_answers_its_own_entries_throughout) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    constexpr std::size_t live = 0;
    constexpr std::size_t frozen = 1;
    const std::optional<chord::arc> arc = ping(ports_[live]);
    ASSERT_TRUE(arc.has_value());
    std::vector<written_entry> own;
    for (const written_entry& entry : make_entries("pair", 100)) {
        if (arc->is_responsible_for(id_of(entry.alias))) own.push_back(entry);
    }
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(apply_to_each(own, {ports_[live]}, put_entry).size(), own.size());

    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    const auto stands_alone = [&] {
        const std::optional<chord::arc> now = ping(ports_[live]);
        return now && now->predecessor.id == now->self.id && now->successor.id == now->self.id;
    };
    owner_reader direct(seconds(5));
    std::size_t answered = 0;
    std::vector<std::string> failures;
    // Rounds of reads, up to a round that began with the node alone.
    const bool alone = eventually(seconds(90), [&] {
        const bool was_alone = stands_alone();
        for (const written_entry& entry : own) {
            const std::string answer = direct.read(ports_[live], entry.alias);
            if (answer == entry.content) {
                ++answered;
            } else {
                failures.push_back(entry.alias + ": " + answer);
            }
        }
        return was_alone;
    });
    ASSERT_TRUE(node(frozen).signal(SIGCONT));
    std::cout << answered << " reads answered, " << failures.size() << " failed"
              << (failures.empty() ? "" : ", the first: " + failures.front()) << std::endl;
    EXPECT_TRUE(alone) << "the live node never stood alone";
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace kel
