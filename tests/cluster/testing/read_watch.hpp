// Reads that judge each answer against the last acknowledged write: entries
// whose content names a version, a table of the version each entry was last
// acknowledged at (or its acknowledged removal), and readers that go through
// every node in turn and count the answers that no node may give: content
// older than the version acknowledged before the read began, a removed entry
// found, an acknowledged entry not found. "Try again later" (18) and a node
// that does not answer are counted apart: both are allowed, and the readers
// keep the longest run of 18s each had in a row.
#pragma once

#include "api/testing/once_arrived.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

inline std::string status_answer(kel_error_t status) { return "status " + std::to_string(status); }

class versioned_entries {
public:
    static constexpr int removed = -1;
    static constexpr int never_written = -2;

    // What was last acknowledged of an entry: the version of its content, or
    // of the write that removed it. An entry whose last write failed is
    // uncertain, holding either outcome, until its next acknowledged write.
    struct state {
        int version = never_written;
        bool removed = false;
        bool uncertain = false;
    };

    versioned_entries(const std::string& prefix, std::size_t count)
        : prefix_(prefix), states_(count), removal_begun_(count) {
        for (auto& state : states_) state = versioned_entries::state{};
        for (auto& version : removal_begun_) version = never_written;
    }

    std::size_t size() const { return states_.size(); }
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

    // The version last acknowledged, `removed` or `never_written`.
    int acknowledged(std::size_t i) const {
        const state last = states_[i].load();
        return last.removed ? removed : last.version;
    }
    state last(std::size_t i) const { return states_[i].load(); }
    // REQUIRES: called once the write or removal was acknowledged. A removal
    // entered as `removed` lets no content of the entry back.
    void acknowledge(std::size_t i, int version) {
        states_[i] = version == removed ? state{std::numeric_limits<int>::max(), true, false} : state{version, false, false};
    }
    // REQUIRES: called once the removal, the entry's write of `version`, was
    // acknowledged: only a later version (a put after it) may be read.
    void acknowledge_removal(std::size_t i, int version) { states_[i] = state{version, true, false}; }
    // REQUIRES: called by the entry's only writer, once a write failed.
    void make_uncertain(std::size_t i) {
        state last = states_[i].load();
        last.uncertain = true;
        states_[i] = last;
    }
    // Called before the removal of `version` is sent: a read under way from
    // then on may rightly find the entry gone.
    void removal_begins(std::size_t i, int version) { removal_begun_[i] = version; }
    int removal_begun(std::size_t i) const { return removal_begun_[i].load(); }

private:
    const std::string prefix_;
    std::vector<std::atomic<state>> states_;
    std::vector<std::atomic<int>> removal_begun_;
};

struct read_counts {
    std::size_t current = 0;
    std::size_t stale = 0;            // content older than the acknowledged version
    std::size_t removed_present = 0;  // content of an entry whose removal was acknowledged
    std::size_t not_found = 0;        // 8 for an entry acknowledged present
    std::size_t try_again = 0;        // 18
    std::size_t other = 0;            // no connection, time-outs and other failures
    std::size_t unjudged = 0;         // answers for an entry whose last write failed
    // The longest run of 18s: from the first to the next answer that is
    // neither 18 nor a failure (these neither start nor end a run); one
    // still under way counts up to now.
    std::chrono::milliseconds longest_try_again{0};

    std::size_t wrong() const { return stale + removed_present + not_found; }
    std::string text() const {
        std::ostringstream out;
        out << current << " current, " << stale << " stale, " << removed_present << " removed but present, "
            << not_found << " not found, " << try_again << " try again, " << other << " other failures";
        if (unjudged > 0) out << ", " << unjudged << " not judged";
        out << "; the longest run of try again " << longest_try_again.count() << " ms";
        return out.str();
    }
};

// One reader per port, each reading every entry in turn until stopped; a
// reader whose node does not answer connects again on its next read.
class read_watch {
public:
    read_watch(const versioned_entries& entries, const std::vector<std::uint16_t>& ports)
        : entries_(entries), started_at_(now()) {
        for (const std::uint16_t port : ports) {
            counts_.push_back(std::make_unique<atomic_counts>());
            readers_.emplace_back([this, port, &counts = *counts_.back()] { read(port, counts); });
        }
    }
    ~read_watch() { stop(); }
    read_watch(const read_watch&) = delete;
    read_watch& operator=(const read_watch&) = delete;

    void stop() {
        if (!stopped_at_) stopped_at_ = now();
        stopping_ = true;
        for (auto& reader : readers_) {
            if (reader.joinable()) reader.join();
        }
    }

    // The answers through the reader of the i-th port.
    read_counts of(std::size_t i) const { return counts_[i]->load(stopped_at_.value_or(now())); }
    read_counts total() const {
        read_counts sum;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            const read_counts one = of(i);
            sum.current += one.current;
            sum.stale += one.stale;
            sum.removed_present += one.removed_present;
            sum.not_found += one.not_found;
            sum.try_again += one.try_again;
            sum.other += one.other;
            sum.unjudged += one.unjudged;
            sum.longest_try_again = std::max(sum.longest_try_again, one.longest_try_again);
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
        const std::lock_guard<std::mutex> lock(wrong_lock_);
        for (const first_wrong& wrong : first_wrong_) out << "\n  " << wrong.text;
        return out.str();
    }
    const versioned_entries& entries() const { return entries_; }
    // The entries of the first wrong answers, so that a failure can show
    // where their copies are (copies_text).
    std::vector<std::size_t> wrong_entries() const {
        const std::lock_guard<std::mutex> lock(wrong_lock_);
        std::vector<std::size_t> result;
        for (const first_wrong& wrong : first_wrong_) result.push_back(wrong.entry);
        return result;
    }

private:
    using rep = std::chrono::steady_clock::rep;
    enum class answer { current, stale, removed_present, not_found, try_again, other, unjudged };

    static rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

    // Written by its reader only.
    struct atomic_counts {
        std::atomic<std::size_t> current{0}, stale{0}, removed_present{0}, not_found{0}, try_again{0}, other{0},
            unjudged{0};
        std::atomic<rep> try_again_since{0};  // 0 while no run of 18s is under way
        std::atomic<rep> longest_try_again{0};

        void count(answer kind) {
            switch (kind) {
                case answer::current: ++current; break;
                case answer::stale: ++stale; break;
                case answer::removed_present: ++removed_present; break;
                case answer::not_found: ++not_found; break;
                case answer::try_again: ++try_again; break;
                case answer::other: ++other; break;
                case answer::unjudged: ++unjudged; break;
            }
            if (kind == answer::other) return;
            const rep at = now();
            if (kind == answer::try_again) {
                if (try_again_since == 0) try_again_since = at;
                return;
            }
            if (try_again_since == 0) return;
            longest_try_again = std::max(longest_try_again.load(), at - try_again_since);
            try_again_since = 0;
        }

        read_counts load(rep until) const {
            return {current.load(),   stale.load(), removed_present.load(), not_found.load(),
                    try_again.load(), other.load(), unjudged.load(),        longest_run(until)};
        }

        // The longest run of 18s, one under way counted up to `until`.
        std::chrono::milliseconds longest_run(rep until) const {
            const rep since = try_again_since.load();
            const rep longest = std::max(longest_try_again.load(), since == 0 ? rep{0} : until - since);
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(longest));
        }
    };

    void read(std::uint16_t port, atomic_counts& counts) {
        std::unique_ptr<client_handle> handle;
        for (std::size_t i = 0; !stopping_; i = (i + 1) % entries_.size()) {
            if (!handle || !handle->connected()) handle = std::make_unique<client_handle>(port);
            if (!handle->connected()) {
                counts.count(answer::other);
                unsettled();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const versioned_entries::state expected = entries_.last(i);
            if (expected.version == versioned_entries::never_written) continue;
            const std::string reply = handle->get(entries_.alias(i));
            const answer kind = judge(i, expected, reply);
            counts.count(kind);
            if (kind != answer::current) unsettled();
            if (kind == answer::stale || kind == answer::removed_present || kind == answer::not_found) {
                note_wrong(port, i, expected, reply);
            }
        }
    }

    // Keeps the first wrong answer of each of the first few entries read
    // wrongly.
    void note_wrong(std::uint16_t port, std::size_t i, const versioned_entries::state& expected,
                    const std::string& reply) {
        constexpr std::size_t entries_shown = 8;
        const std::lock_guard<std::mutex> lock(wrong_lock_);
        const auto same_entry = [i](const first_wrong& wrong) { return wrong.entry == i; };
        if (first_wrong_.size() == entries_shown ||
            std::any_of(first_wrong_.begin(), first_wrong_.end(), same_entry)) {
            return;
        }
        const auto since = std::chrono::steady_clock::duration(now() - started_at_);
        std::ostringstream text;
        text << "first wrong answer of \"" << entries_.alias(i) << "\" through port " << port << " at "
             << std::chrono::duration_cast<std::chrono::milliseconds>(since).count() << " ms: ";
        if (reply.rfind("status ", 0) == 0) {
            text << reply;
        } else {
            text << "version " << entries_.version_of(i, reply);
        }
        if (expected.removed) {
            text << " where removed";
        } else {
            text << " where version " << expected.version;
        }
        first_wrong_.push_back({i, text.str()});
    }

    void unsettled() { last_unsettled_ = now(); }

    answer judge(std::size_t i, const versioned_entries::state& expected, const std::string& reply) const {
        if (reply == status_answer(kel_e_unstable_cluster)) return answer::try_again;
        const bool not_found = reply == status_answer(kel_e_not_found);
        if (!not_found && reply.rfind("status ", 0) == 0) return answer::other;
        if (expected.uncertain) return answer::unjudged;
        if (not_found) {
            const bool removal_under_way = entries_.removal_begun(i) > expected.version;
            return expected.removed || removal_under_way ? answer::current : answer::not_found;
        }
        const int version = entries_.version_of(i, reply);
        if (expected.removed) return version > expected.version ? answer::current : answer::removed_present;
        return version < expected.version ? answer::stale : answer::current;
    }

    const versioned_entries& entries_;
    const rep started_at_;
    std::atomic<bool> stopping_{false};
    std::optional<rep> stopped_at_;  // set by the test's thread before the readers stop
    std::atomic<rep> last_unsettled_{0};
    std::vector<std::unique_ptr<atomic_counts>> counts_;
    struct first_wrong {
        std::size_t entry;
        std::string text;
    };
    mutable std::mutex wrong_lock_;
    std::vector<first_wrong> first_wrong_;  // guarded by wrong_lock_
    std::vector<std::thread> readers_;
};

// What each node at `ports` holds of the entries `chosen` of `entries`, a
// line per entry: the version of its own copy, or "none" where it holds none
// or does not answer.
inline std::string copies_text(const versioned_entries& entries, const std::vector<std::size_t>& chosen,
                               const std::vector<std::uint16_t>& ports) {
    direct_reader reader;
    std::ostringstream out;
    for (const std::size_t i : chosen) {
        out << "\n  copies of \"" << entries.alias(i) << "\":";
        for (std::size_t n = 0; n < ports.size(); ++n) {
            const std::optional<std::string> copy = reader.copy(ports[n], entries.alias(i));
            out << " node " << n << " ";
            if (copy) {
                out << "version " << entries.version_of(i, *copy);
            } else {
                out << "none";
            }
        }
    }
    return out.str();
}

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
// expires at `expiry` (seconds since 1970) unless it is 0. Once one write
// failed, the rest are counted as failed untried: a node that keeps
// answering "try again later" would hold each for a minute.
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
                if (failed > 0) {
                    ++failed;
                    continue;
                }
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
                                                     ? status_answer(kel_e_not_found)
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
