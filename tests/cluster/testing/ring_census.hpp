// Whether a ring of the fault-schedule test has settled: every entry reads
// as its history says through every node (its content, or "not found" for
// a removed, expired or never written one), and exactly the entry's owner
// and the factor - 1 nodes after it hold a copy of a live entry, with its
// content; no node holds one of a gone entry. Entries the history leaves
// uncertain (a failed write) or near their expiry are not counted.
#pragma once

#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/entry_history.hpp"

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kel::testing {

struct ring_census {
    std::size_t judged = 0;      // entries with a settled answer
    std::size_t misread = 0;     // reads through some node that gave another answer
    std::size_t missing = 0;     // copies of a live entry absent from a holder
    std::size_t stale = 0;       // copies of a live entry on a holder with other content
    std::size_t extra = 0;       // copies on a node that holds none, or of a gone entry
    std::vector<std::string> examples;

    bool settled() const { return misread == 0 && missing == 0 && stale == 0 && extra == 0; }
    std::string text() const {
        std::ostringstream out;
        out << judged << " entries judged: " << misread << " misread, " << missing << " copies missing, " << stale
            << " stale copies, " << extra << " copies too many";
        for (const std::string& e : examples) out << "\n    " << e;
        return out.str();
    }
};

// The census of the ring of the nodes at `ports` whose identifiers are
// `ids`, with replication factor `factor`; the nodes are asked in parallel.
inline ring_census take_census(const entry_histories& history, const std::vector<std::uint16_t>& ports,
                               const std::vector<id>& ids, std::size_t factor) {
    constexpr std::size_t examples_kept = 8;
    sorted_ring ring;
    for (std::size_t i = 0; i < ports.size(); ++i) ring.emplace_back(ids[i], ports[i]);
    std::sort(ring.begin(), ring.end());
    const versioned_entries& entries = history.entries();
    const auto now = entry_histories::clock::now();
    std::vector<std::optional<std::string>> expected(entries.size());
    std::vector<std::vector<std::uint16_t>> holders(entries.size());
    ring_census census;
    for (std::size_t key = 0; key < entries.size(); ++key) {
        expected[key] = history.settled_answer(key, now);
        if (!expected[key]) continue;
        ++census.judged;
        holders[key] = holders_of(ring, id_of(entries.alias(key)), factor);
    }
    std::mutex mutex;
    const auto note = [&](std::size_t& counter, std::size_t key, std::uint16_t port, const std::string& what) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++counter;
        if (census.examples.size() < examples_kept) {
            census.examples.push_back("\"" + entries.alias(key) + "\" on port " + std::to_string(port) + ": " + what +
                                      "; its history: " + history.history_text(key, now, 4));
        }
    };
    std::vector<std::thread> askers;
    for (const std::uint16_t port : ports) {
        askers.emplace_back([&, port] {
            client_handle reader(port);
            direct_reader copies;
            for (std::size_t key = 0; key < entries.size(); ++key) {
                if (!expected[key]) continue;
                const std::string alias = entries.alias(key);
                const std::string answer = reader.connected() ? reader.get(alias) : "no connection";
                if (answer != *expected[key]) note(census.misread, key, port, "read " + answer.substr(0, answer.find('.')));
                const std::optional<std::string> copy = copies.copy(port, alias);
                const bool holds = std::find(holders[key].begin(), holders[key].end(), port) != holders[key].end();
                const bool live = expected[key]->rfind("status ", 0) != 0;
                if (!holds || !live) {
                    if (copy) note(census.extra, key, port, "a copy it should not hold");
                } else if (!copy) {
                    note(census.missing, key, port, "no copy");
                } else if (*copy != *expected[key]) {
                    note(census.stale, key, port, "copy " + copy->substr(0, copy->find('.')));
                }
            }
        });
    }
    for (auto& asker : askers) asker.join();
    return census;
}

}  // namespace kel::testing
