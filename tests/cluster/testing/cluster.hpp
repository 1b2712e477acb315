// Helpers of the cluster tests: persistent keld processes on loopback with a
// replication factor of 2, a write load that keeps what was acknowledged, and
// the read-back that finds what a ring lost. Every wait polls an event
// against a deadline.
#pragma once

#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace kel::testing {

struct written_entry {
    std::string alias;
    std::string content;
};

// How a load writes: `writers` clients, each one write per `interval` (0:
// as fast as the node answers), writer w starting at ports[w % size]. With
// `remove_every` n above 0, each writer also removes every n-th entry it
// wrote, `removal_lag` writes later.
struct load_shape {
    int writers = 4;
    std::chrono::milliseconds interval{10};
    int remove_every = 0;
    std::size_t removal_lag = 20;
};

// Clients that put fresh entries at a steady pace, each through its own
// handle, until stopped; a writer whose request fails reconnects through the
// next node. Keeps every write that was acknowledged and not removed since,
// and every removal that was acknowledged; an entry whose removal failed is
// in neither (it may or may not be gone).
class write_load {
public:
    write_load(std::vector<std::uint16_t> ports, load_shape shape) : ports_(std::move(ports)), shape_(shape) {
        for (int w = 0; w < shape_.writers; ++w) writers_.emplace_back([this, w] { write(w); });
    }
    ~write_load() { stop(); }
    write_load(const write_load&) = delete;
    write_load& operator=(const write_load&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& writer : writers_) {
            if (writer.joinable()) writer.join();
        }
    }

    std::size_t acknowledged_count() const { return acknowledged_count_; }
    // How many writes and removals failed with `status` (-1: no connection).
    std::size_t failed_with(kel_error_t status) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = failures_by_status_.find(status);
        return found == failures_by_status_.end() ? 0 : found->second;
    }
    // What a failure of goes_on should say.
    std::string summary() const {
        return std::to_string(acknowledged_count_) + " acknowledged, " + std::to_string(failed_count_) +
               " failed, the last with status " + std::to_string(last_failure_);
    }

    // REQUIRES: for an exact account, the load is stopped: entries waiting
    // for their removal count as written until then.
    std::vector<written_entry> acknowledged() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return acknowledged_;
    }
    std::vector<written_entry> removed() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }

    // Whether `count` more writes than now are acknowledged within `limit`.
    bool goes_on(std::size_t count, seconds limit) const {
        const std::size_t target = acknowledged_count_ + count;
        return eventually(limit, [&] { return acknowledged_count_ >= target; });
    }

private:
    void write(int writer) {
        std::size_t next_node = static_cast<std::size_t>(writer);
        auto handle = std::make_unique<client_handle>(ports_[next_node % ports_.size()]);
        // A failed request goes to the next node from then on.
        const auto succeeded = [&](kel_error_t status) {
            if (status == 0) return true;
            ++failed_count_;
            last_failure_ = status;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++failures_by_status_[status];
            }
            handle = std::make_unique<client_handle>(ports_[++next_node % ports_.size()]);
            return false;
        };
        std::deque<written_entry> to_remove;
        auto slot = steady_clock::now();
        for (int i = 0; !stopping_; ++i) {
            // A write slower than the pace delays the next, never bunches them.
            slot = std::max(slot + shape_.interval, steady_clock::now());
            std::this_thread::sleep_until(slot);
            const std::string alias = "writer " + std::to_string(writer) + " entry " + std::to_string(i);
            const written_entry entry{alias, "content of " + alias + std::string(64, '.')};
            if (!succeeded(handle->connected() ? handle->put(entry.alias, entry.content) : -1)) continue;
            ++acknowledged_count_;
            if (shape_.remove_every > 0 && i % shape_.remove_every == 0) {
                to_remove.push_back(entry);
            } else {
                keep(acknowledged_, entry);
            }
            if (to_remove.size() <= shape_.removal_lag) continue;
            const written_entry gone = to_remove.front();
            to_remove.pop_front();
            if (succeeded(handle->connected() ? handle->remove(gone.alias) : -1)) keep(removed_, gone);
        }
        for (const written_entry& entry : to_remove) keep(acknowledged_, entry);
    }

    void keep(std::vector<written_entry>& list, const written_entry& entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(entry);
    }

    const std::vector<std::uint16_t> ports_;
    const load_shape shape_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> acknowledged_count_{0};
    std::atomic<std::size_t> failed_count_{0};
    std::atomic<int> last_failure_{0};  // status of the last failed write, -1 for no connection
    mutable std::mutex mutex_;
    std::vector<written_entry> acknowledged_;  // guarded by mutex_
    std::vector<written_entry> removed_;       // guarded by mutex_
    std::map<kel_error_t, std::size_t> failures_by_status_;  // guarded by mutex_
    std::vector<std::thread> writers_;
};

// The entries of `entries` that do not read back with their content, each
// read through one of the nodes at `ports` in turn, the nodes in parallel.
inline std::vector<written_entry> unreadable(const std::vector<written_entry>& entries,
                                             const std::vector<std::uint16_t>& ports) {
    std::mutex mutex;
    std::vector<written_entry> missing;
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < ports.size(); ++r) {
        readers.emplace_back([&, r] {
            client_handle reader(ports[r]);
            for (std::size_t i = r; i < entries.size(); i += ports.size()) {
                if (reader.connected() && reader.get(entries[i].alias) == entries[i].content) continue;
                const std::lock_guard<std::mutex> lock(mutex);
                missing.push_back(entries[i]);
            }
        });
    }
    for (auto& reader : readers) reader.join();
    return missing;
}

// The entries of `entries` that some node at `ports` reads back with any
// content, every node asked for every entry, the nodes in parallel.
inline std::vector<written_entry> readable_anywhere(const std::vector<written_entry>& entries,
                                                    const std::vector<std::uint16_t>& ports) {
    std::vector<char> found(entries.size(), 0);
    std::vector<std::thread> readers;
    std::mutex mutex;
    for (const std::uint16_t port : ports) {
        readers.emplace_back([&, port] {
            client_handle reader(port);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!reader.connected() || reader.get(entries[i].alias).rfind("status ", 0) == 0) continue;
                const std::lock_guard<std::mutex> lock(mutex);
                found[i] = 1;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    std::vector<written_entry> result;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (found[i]) result.push_back(entries[i]);
    }
    return result;
}

// What a failed operation of `alias` through the node at `port` answered:
// its status with the status's text, or that the handle had no connection.
inline std::string failure_text(const std::string& alias, std::uint16_t port, bool connected, kel_error_t status) {
    const std::string through = "\"" + alias + "\" through the node on port " + std::to_string(port) + ": ";
    if (!connected) return through + "no connection";
    char text[128];
    return through + "status " + std::to_string(status) + " (" + kel_error(status, text, sizeof text) + ")";
}

// Runs `operation` (put or remove) on each of `entries` through the nodes at
// `ports` in turn, one client per node, the clients in parallel; an
// operation that fails goes through the next node, at most once per node.
// Each failure is printed with its status. Returns the entries whose
// operation some node acknowledged.
template <typename Operation>
std::vector<written_entry> apply_to_each(const std::vector<written_entry>& entries,
                                         const std::vector<std::uint16_t>& ports, Operation operation) {
    std::vector<char> done(entries.size(), 0);
    std::vector<std::thread> clients;
    std::mutex output;
    for (std::size_t c = 0; c < ports.size(); ++c) {
        clients.emplace_back([&, c] {
            std::vector<std::unique_ptr<client_handle>> handles;
            for (const std::uint16_t port : ports) handles.push_back(std::make_unique<client_handle>(port));
            for (std::size_t i = c; i < entries.size(); i += ports.size()) {
                for (std::size_t tried = 0; tried < ports.size() && !done[i]; ++tried) {
                    const std::size_t through = (c + tried) % ports.size();
                    client_handle& handle = *handles[through];
                    const bool connected = handle.connected();
                    const kel_error_t status = connected ? operation(handle, entries[i]) : -1;
                    done[i] = status == 0;
                    if (done[i]) continue;
                    const std::lock_guard<std::mutex> lock(output);
                    std::cout << "failed: " << failure_text(entries[i].alias, ports[through], connected, status)
                              << std::endl;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    std::vector<written_entry> result;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (done[i]) result.push_back(entries[i]);
    }
    return result;
}

// A put tried again while the entry's range is still arriving at its owner.
inline kel_error_t put_entry(client_handle& handle, const written_entry& entry) {
    return once_arrived([&] { return handle.put(entry.alias, entry.content); });
}
inline kel_error_t remove_entry(client_handle& handle, const written_entry& entry) {
    return handle.remove(entry.alias);
}

// Puts, then removes, the aliases "<prefix> <i>" for i in [first, last),
// spread over `clients` handles; the number of cycles that failed.
inline int put_and_remove(std::uint16_t port, const std::string& prefix, int first, int last, int clients) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            client_handle client(port);
            if (!client.connected()) {
                failed += (last - first) / clients;
                return;
            }
            for (int i = first + c; i < last; i += clients) {
                const std::string alias = prefix + " " + std::to_string(i);
                if (client.put(alias, "removed soon") != 0 || client.remove(alias) != 0) ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
}

// `count` entries named after `prefix`.
inline std::vector<written_entry> make_entries(const std::string& prefix, std::size_t count) {
    std::vector<written_entry> result;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string alias = prefix + " " + std::to_string(i);
        result.push_back({alias, "content of " + alias});
    }
    return result;
}

// What of `entries` is still unreadable through `ports` once the ring had
// `limit` to heal: an empty result as soon as everything reads back.
inline std::vector<written_entry> lost_after(seconds limit, const std::vector<written_entry>& entries,
                                             const std::vector<std::uint16_t>& ports) {
    std::vector<written_entry> missing = entries;
    eventually(limit, [&] { return (missing = unreadable(missing, ports)).empty(); });
    return missing;
}

// A ring as (identifier, port) pairs in ascending order of identifier.
using sorted_ring = std::vector<std::pair<id, std::uint16_t>>;

// The ports of the nodes that hold `key` in `ring`: its owner (the first
// node at or after the key, clockwise) and the `factor` - 1 nodes after it,
// in ring order.
inline std::vector<std::uint16_t> holders_of(const sorted_ring& ring, const id& key, std::size_t factor) {
    std::size_t owner = 0;
    while (owner < ring.size() && ring[owner].first < key) ++owner;
    std::vector<std::uint16_t> result;
    for (std::size_t k = 0; k < std::min(factor, ring.size()); ++k) {
        result.push_back(ring[(owner + k) % ring.size()].second);
    }
    return result;
}

// The entries of `entries` that lack a copy with their content on their
// owner or on the `factor` - 1 nodes after it, among the nodes at `ports`
// (which must form one ring); all of them when a node does not answer.
inline std::vector<written_entry> short_of_copies(const std::vector<written_entry>& entries,
                                                  const std::vector<std::uint16_t>& ports, std::size_t factor) {
    sorted_ring ring;
    for (const std::uint16_t port : ports) {
        const std::optional<chord::arc> arc = ping(port);
        if (!arc) return entries;
        ring.emplace_back(arc->self.id, port);
    }
    std::sort(ring.begin(), ring.end());
    direct_reader reader;
    std::vector<written_entry> result;
    for (const written_entry& entry : entries) {
        for (const std::uint16_t holder : holders_of(ring, id_of(entry.alias), factor)) {
            if (reader.copy(holder, entry.alias) == entry.content) continue;
            result.push_back(entry);
            break;
        }
    }
    return result;
}

// `count` identifiers spread evenly over the ring, the first at 1/(2 count).
inline std::vector<std::string> spread_ids(std::size_t count) {
    std::vector<std::string> result;
    const std::uint64_t step = ~std::uint64_t{0} / count;
    for (std::size_t i = 0; i < count; ++i) {
        std::ostringstream text;
        text << std::hex << step / 2 + step * i << "-0-0-0";
        result.push_back(text.str());
    }
    return result;
}

// A fixture of persistent nodes with a replication factor of 2 (or
// `factor`), node i on ports()[i], joining through node 0, its identifier
// hashed from its address unless `ids` names it. A failure shows how each
// node's log ends.
class keld_cluster : public ::testing::Test {
protected:
    explicit keld_cluster(std::size_t size, int factor = 2, std::vector<std::string> ids = {})
        : ports_(distinct_ports(size)), nodes_(size), factor_(factor), ids_(std::move(ids)) {}

    void TearDown() override {
        if (!HasFailure()) return;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i]) continue;
            const std::string log = nodes_[i]->log();
            std::size_t from = log.size();
            for (int lines = 0; lines <= 150 && from > 0; ++lines) from = log.rfind('\n', from - 1);
            std::cout << "--- the end of node " << i << "'s log\n"
                      << log.substr(from == std::string::npos ? 0 : from) << std::endl;
        }
    }

    const std::vector<std::uint16_t>& ports() const { return ports_; }
    keld_process& node(std::size_t i) { return *nodes_[i]; }

    fs::path directory_of(std::size_t node, const std::string& run) const {
        return directory_.path() / ("node" + std::to_string(node) + "-" + run);
    }

    // Starts node `i` in `directory` with a store of its own there, joining
    // through `peer` (none for node 0), and waits until it answers.
    void start(std::size_t i, const fs::path& directory, std::optional<std::size_t> peer) {
        const std::optional<std::uint16_t> peer_port =
            peer ? std::optional<std::uint16_t>(ports_[*peer]) : std::nullopt;
        std::vector<std::string> options{"--replication", std::to_string(factor_), "-r", "db"};
        if (i < ids_.size()) options.insert(options.end(), {"--id", ids_[i]});
        options.insert(options.end(), extra_options_.begin(), extra_options_.end());
        nodes_[i] = std::make_unique<keld_process>(directory, ports_[i], ring_options(peer_port, options));
        EXPECT_TRUE(eventually(seconds(60), [&] { return ping(ports_[i]).has_value(); })) << "node " << i;
    }
    void start(std::size_t i, const fs::path& directory) {
        start(i, directory, i == 0 ? std::nullopt : std::optional<std::size_t>(0));
    }

    void start_ring() {
        for (std::size_t i = 0; i < nodes_.size(); ++i) start(i, directory_of(i, "first"));
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); }))
            << "no ring of " << nodes_.size();
    }

    // The ports of every node but those of `gone`.
    std::vector<std::uint16_t> ports_without(const std::vector<std::size_t>& gone) const {
        std::vector<std::uint16_t> result;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (std::find(gone.begin(), gone.end(), i) == gone.end()) result.push_back(ports_[i]);
        }
        return result;
    }

    scoped_test_directory directory_;
    const std::vector<std::uint16_t> ports_;
    std::vector<std::unique_ptr<keld_process>> nodes_;
    const int factor_;
    const std::vector<std::string> ids_;
    std::vector<std::string> extra_options_;  // after the fixture's own, on every start
};

}  // namespace kel::testing
