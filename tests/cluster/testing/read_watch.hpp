// Reads that judge each answer against the last acknowledged write: entries
// whose content names a version, a table of the version each entry was last
// acknowledged at (or its acknowledged removal), and readers that go through
// every node in turn and count the answers that no node may give: content
// older than the version acknowledged before the read began, a removed entry
// found, an acknowledged entry not found. "Try again later" (18) and a node
// that does not answer are counted apart: both are allowed.
#pragma once

#include "api/testing/once_arrived.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

class versioned_entries {
public:
    static constexpr int removed = -1;
    static constexpr int never_written = -2;

    versioned_entries(const std::string& prefix, std::size_t count) : prefix_(prefix), acknowledged_(count) {
        for (auto& version : acknowledged_) version = never_written;
    }

    std::size_t size() const { return acknowledged_.size(); }
    std::string alias(std::size_t i) const { return prefix_ + " " + std::to_string(i); }
    std::string content(std::size_t i, int version) const {
        return alias(i) + " version " + std::to_string(version) + std::string(48, '.');
    }
    // The version a content names; -3 for a content of no version.
    int version_of(std::size_t i, const std::string& content) const {
        const std::string head = alias(i) + " version ";
        if (content.rfind(head, 0) != 0) return -3;
        return std::atoi(content.c_str() + head.size());
    }

    int acknowledged(std::size_t i) const { return acknowledged_[i].load(); }
    // REQUIRES: called once the write or removal was acknowledged.
    void acknowledge(std::size_t i, int version) { acknowledged_[i] = version; }

private:
    const std::string prefix_;
    std::vector<std::atomic<int>> acknowledged_;
};

struct read_counts {
    std::size_t current = 0;
    std::size_t stale = 0;            // content older than the acknowledged version
    std::size_t removed_present = 0;  // content of an entry whose removal was acknowledged
    std::size_t not_found = 0;        // 8 for an entry acknowledged present
    std::size_t try_again = 0;        // 18
    std::size_t other = 0;            // no connection, time-outs and other failures

    std::size_t wrong() const { return stale + removed_present + not_found; }
    std::string text() const {
        std::ostringstream out;
        out << current << " current, " << stale << " stale, " << removed_present << " removed but present, "
            << not_found << " not found, " << try_again << " try again, " << other << " other failures";
        return out.str();
    }
};

// One reader per port, each reading every entry in turn until stopped; a
// reader whose node does not answer connects again on its next read.
class read_watch {
public:
    read_watch(const versioned_entries& entries, const std::vector<std::uint16_t>& ports) : entries_(entries) {
        for (const std::uint16_t port : ports) {
            counts_.push_back(std::make_unique<atomic_counts>());
            readers_.emplace_back([this, port, &counts = *counts_.back()] { read(port, counts); });
        }
    }
    ~read_watch() { stop(); }
    read_watch(const read_watch&) = delete;
    read_watch& operator=(const read_watch&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& reader : readers_) {
            if (reader.joinable()) reader.join();
        }
    }

    // The answers through the reader of the i-th port.
    read_counts of(std::size_t i) const { return counts_[i]->load(); }
    read_counts total() const {
        read_counts sum;
        for (const auto& counts : counts_) {
            const read_counts one = counts->load();
            sum.current += one.current;
            sum.stale += one.stale;
            sum.removed_present += one.removed_present;
            sum.not_found += one.not_found;
            sum.try_again += one.try_again;
            sum.other += one.other;
        }
        return sum;
    }
    // When a reader last had an answer other than the current one (a
    // connection failure included); the epoch while every answer was.
    std::chrono::steady_clock::time_point last_unsettled() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_unsettled_.load()));
    }
    std::string text() const {
        std::ostringstream out;
        for (std::size_t i = 0; i < counts_.size(); ++i) out << "\n  through node " << i << ": " << of(i).text();
        return out.str();
    }

private:
    struct atomic_counts {
        std::atomic<std::size_t> current{0}, stale{0}, removed_present{0}, not_found{0}, try_again{0}, other{0};
        read_counts load() const {
            return {current.load(), stale.load(), removed_present.load(), not_found.load(), try_again.load(),
                    other.load()};
        }
    };

    void read(std::uint16_t port, atomic_counts& counts) {
        std::unique_ptr<client_handle> handle;
        for (std::size_t i = 0; !stopping_; i = (i + 1) % entries_.size()) {
            if (!handle || !handle->connected()) handle = std::make_unique<client_handle>(port);
            if (!handle->connected()) {
                ++counts.other;
                unsettled();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const int expected = entries_.acknowledged(i);
            if (expected == versioned_entries::never_written) continue;
            const std::string answer = handle->get(entries_.alias(i));
            if (!judge(counts, expected, answer, entries_.version_of(i, answer))) unsettled();
        }
    }

    void unsettled() { last_unsettled_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // Whether the answer was the current one.
    static bool judge(atomic_counts& counts, int expected, const std::string& answer, int version) {
        if (answer == "status " + std::to_string(kel_e_not_found)) {
            if (expected != versioned_entries::removed) return ++counts.not_found, false;
        } else if (answer == "status " + std::to_string(kel_e_unstable_cluster)) {
            return ++counts.try_again, false;
        } else if (answer.rfind("status ", 0) == 0) {
            return ++counts.other, false;
        } else if (expected == versioned_entries::removed) {
            return ++counts.removed_present, false;
        } else if (version < expected) {
            return ++counts.stale, false;
        }
        ++counts.current;
        return true;
    }

    const versioned_entries& entries_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::steady_clock::rep> last_unsettled_{0};
    std::vector<std::unique_ptr<atomic_counts>> counts_;
    std::vector<std::thread> readers_;
};

// Writers that update their share of the entries (writer w every
// `writers`-th, from w on) to ever newer versions, one round after the
// other, until stopped; writer w starts at ports[w % size], and a failed
// update moves it to the next node.
class update_load {
public:
    update_load(versioned_entries& entries, std::vector<std::uint16_t> ports, std::size_t writers)
        : entries_(entries), ports_(std::move(ports)) {
        for (std::size_t w = 0; w < writers; ++w) writers_.emplace_back([this, w, writers] { update(w, writers); });
    }
    ~update_load() { stop(); }
    update_load(const update_load&) = delete;
    update_load& operator=(const update_load&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& writer : writers_) {
            if (writer.joinable()) writer.join();
        }
    }
    std::size_t acknowledged() const { return acknowledged_; }

private:
    void update(std::size_t writer, std::size_t writers) {
        std::size_t next_node = writer;
        auto handle = std::make_unique<client_handle>(ports_[next_node % ports_.size()]);
        for (int version = 1; !stopping_; ++version) {
            for (std::size_t i = writer; i < entries_.size() && !stopping_; i += writers) {
                if (handle->connected() && handle->update(entries_.alias(i), entries_.content(i, version)) == 0) {
                    entries_.acknowledge(i, version);
                    ++acknowledged_;
                } else {
                    handle = std::make_unique<client_handle>(ports_[++next_node % ports_.size()]);
                }
            }
        }
    }

    versioned_entries& entries_;
    const std::vector<std::uint16_t> ports_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> acknowledged_{0};
    std::vector<std::thread> writers_;
};

// Writes version `version` of each entry through the nodes at `ports` in
// turn, one client per node, each write tried again while its node answers
// "try again later" (a ring that has just formed, whose ranges are still
// arriving); an acknowledged write is entered in `entries`. Each write
// expires at `expiry` (seconds since 1970) unless it is 0.
// Returns how many were not acknowledged by any node.
inline std::size_t write_version(versioned_entries& entries, int version, const std::vector<std::uint16_t>& ports,
                                 std::time_t expiry = 0) {
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < ports.size(); ++c) {
        clients.emplace_back([&, c] {
            std::vector<std::unique_ptr<client_handle>> handles;
            for (const std::uint16_t port : ports) handles.push_back(std::make_unique<client_handle>(port));
            for (std::size_t i = c; i < entries.size(); i += ports.size()) {
                bool done = false;
                for (std::size_t tried = 0; tried < ports.size() && !done; ++tried) {
                    client_handle& handle = *handles[(c + tried) % ports.size()];
                    if (!handle.connected()) continue;
                    done = once_arrived([&] {
                               return version == versioned_entries::removed
                                          ? handle.remove(entries.alias(i))
                                          : handle.update(entries.alias(i), entries.content(i, version), expiry);
                           }) == 0;
                }
                if (done) {
                    entries.acknowledge(i, version);
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    return failed;
}

// Whether every node at `ports` reads each entry of `groups` as last
// acknowledged, the nodes in parallel; "try again later" is not yet read.
inline bool read_right(const std::vector<const versioned_entries*>& groups, const std::vector<std::uint16_t>& ports) {
    std::atomic<bool> right{true};
    std::vector<std::thread> readers;
    for (const std::uint16_t port : ports) {
        readers.emplace_back([&, port] {
            client_handle reader(port);
            for (const versioned_entries* entries : groups) {
                for (std::size_t i = 0; i < entries->size() && right; ++i) {
                    const int version = entries->acknowledged(i);
                    const std::string expected = version == versioned_entries::removed
                                                     ? "status " + std::to_string(kel_e_not_found)
                                                     : entries->content(i, version);
                    if (!reader.connected() || reader.get(entries->alias(i)) != expected) right = false;
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    return right;
}

inline void expect_no_wrong_answer(const char* what, const read_counts& counts) {
    EXPECT_EQ(counts.stale, 0u) << what;
    EXPECT_EQ(counts.removed_present, 0u) << what;
    EXPECT_EQ(counts.not_found, 0u) << what;
}

}  // namespace kel::testing
