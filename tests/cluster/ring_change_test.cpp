// Where entries live after the ring changes: persistent keld processes on
// loopback with replication factor F take a set of entries, then nodes
// join (two at once into one arc, or one after another), leave on SIGTERM,
// or are killed and restarted on their old store after the entries were
// updated. Once the ring has settled, every entry must read back with its
// latest content through every node, and be held by exactly its owner and
// the owner's next F - 1 successors, each with the latest content: no copy
// missing, stale or left on a node outside that chain. Node identifiers are
// given, so that the ring's shape is known. Every wait polls an event
// against a deadline.
#include "api/testing/library_environment.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "daemon/testing/free_port.hpp"
#include "network/protocol/records.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/e2e/testing/keld_ring.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace kel {
namespace {

using namespace testing;

// Time for the ring to settle after a change: a few stabilization passes
// of every node, with the sanitizers on a loaded machine.
constexpr seconds settle_limit{150};
constexpr int entry_count = 800;
// A quiet ring: a node whose last pass came this long after the one
// before waits 30% longer for its next, unless something asks for a pass.
constexpr seconds quiet_gap{20};
// Once a restarted node is back in the ring, its successor tells the node
// after it within a few seconds, whose hand-over then takes a few more; the
// rest is margin for a loaded machine, below the quiet node's next pass.
constexpr std::chrono::milliseconds strays_gone_bound{20000};
// A join's successor tells the next node within a few seconds, which tells
// the one after it at once.
constexpr std::chrono::milliseconds stale_reads_bound{20000};
// Once the ring has settled, the passes grow apart again: a node silent
// this long no longer passes every second.
constexpr seconds settled_silence{8};
// Every stable pass asks the successor to replicate, and logs it.
constexpr std::string_view pass_line = "for replication in the range";

std::string alias_of(int i) { return "ring change entry " + std::to_string(i); }

// The identifier of the node at `sixteenth`/16 of the ring.
std::string node_id(unsigned sixteenth) {
    std::ostringstream text;
    text << std::hex << (static_cast<std::uint64_t>(sixteenth) << 60) << "-0-0-0";
    return text.str();
}

// What a census of the ring found; all zero once the ring has settled.
struct census {
    int unreadable = 0;  // reads through some node that fail or give other content
    int missing = 0;     // copies absent from the owner or its next F - 1 successors
    int stale = 0;       // copies in that chain with older content
    int extra = 0;       // copies on nodes outside that chain

    bool settled() const { return unreadable == 0 && missing == 0 && stale == 0 && extra == 0; }
    std::string text() const {
        return "unreadable " + std::to_string(unreadable) + ", missing copies " + std::to_string(missing) +
               ", stale copies " + std::to_string(stale) + ", extra copies " + std::to_string(extra);
    }
};

class ring_change : public ::testing::Test {
protected:
    // A failure shows how each node's log ends.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& [sixteenth, node] : nodes_) {
            if (!node) continue;
            const std::string log = node->log();
            std::size_t from = log.size();
            for (int lines = 0; lines <= 60 && from > 0; ++lines) from = log.rfind('\n', from - 1);
            std::cout << "--- the end of the log of node " << node_id(sixteenth) << "\n"
                      << log.substr(from == std::string::npos ? 0 : from) << std::endl;
        }
    }

    // Starts the node at `sixteenth` on its own store, joining through the
    // first node started unless it is that one; does not wait for it.
    void launch(unsigned sixteenth) {
        if (ports_.count(sixteenth) == 0) ports_[sixteenth] = distinct_port();
        const std::optional<std::uint16_t> peer =
            nodes_.empty() ? std::nullopt : std::optional<std::uint16_t>(ports_.at(first_));
        if (nodes_.empty()) first_ = sixteenth;
        std::vector<std::string> options{"--replication", std::to_string(factor_), "-r", "db", "--id", node_id(sixteenth)};
        nodes_[sixteenth] = std::make_unique<keld_process>(directory_.path() / node_id(sixteenth), ports_[sixteenth],
                                                           ring_options(peer, options));
    }

    // Starts the nodes one after another and waits for their ring.
    void start_ring(std::uint32_t factor, const std::vector<unsigned>& sixteenths) {
        factor_ = factor;
        for (const unsigned sixteenth : sixteenths) {
            launch(sixteenth);
            ASSERT_TRUE(eventually(seconds(60), [&] { return ping(ports_[sixteenth]).has_value(); }))
                << node_id(sixteenth);
        }
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring";
    }

    std::uint16_t distinct_port() {
        for (;;) {
            const std::uint16_t port = free_port();
            if (std::none_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p.second == port; })) return port;
        }
    }

    std::vector<std::uint16_t> live_ports() const {
        std::vector<std::uint16_t> result;
        for (const auto& [sixteenth, node] : nodes_) {
            if (node && node->running()) result.push_back(ports_.at(sixteenth));
        }
        return result;
    }

    // Puts (or, once written, updates) every entry through the first node
    // with `version` in its content; a write refused while the ring heals is
    // tried again.
    void write_all(const std::string& version) {
        client_handle writer(ports_.at(first_));
        ASSERT_TRUE(writer.connected());
        for (int i = 0; i < entry_count; ++i) {
            const std::string content = version + " of " + alias_of(i);
            const bool written = latest_.count(alias_of(i)) != 0;
            ASSERT_TRUE(eventually(seconds(60), [&] {
                return (written ? writer.update(alias_of(i), content) : writer.put(alias_of(i), content)) == 0;
            })) << alias_of(i);
            latest_[alias_of(i)] = content;
        }
    }

    census take_census() {
        sorted_ring ring;
        for (const auto& [sixteenth, node] : nodes_) {
            id parsed;
            if (node && node->running() && !id::parse(node_id(sixteenth), parsed)) ring.emplace_back(parsed, ports_[sixteenth]);
        }
        std::sort(ring.begin(), ring.end());
        census result;
        direct_reader reader;
        for (const auto& [alias, content] : latest_) {
            const std::vector<std::uint16_t> holders = holders_of(ring, id_of(alias), factor_);
            for (const auto& element : ring) {
                const std::optional<std::string> copy = reader.copy(element.second, alias);
                if (std::find(holders.begin(), holders.end(), element.second) == holders.end()) {
                    if (copy) ++result.extra;
                } else if (!copy) {
                    ++result.missing;
                } else if (*copy != content) {
                    ++result.stale;
                }
            }
        }
        for (const auto& element : ring) {
            client_handle through(element.second);
            for (const auto& [alias, content] : latest_) {
                if (!through.connected() || through.get(alias) != content) ++result.unreadable;
            }
        }
        return result;
    }

    // Waits for the ring of the live nodes and for a census that finds
    // nothing wrong; prints the first census and the last.
    void expect_settled(const std::string& after) {
        const std::vector<std::uint16_t> ports = live_ports();
        ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(ports); })) << "no ring " << after;
        census last = take_census();
        std::cout << after << ", first census: " << last.text() << std::endl;
        eventually(settle_limit, [&] { return (last = take_census()).settled(); });
        std::cout << after << ", settled census: " << last.text() << std::endl;
        EXPECT_TRUE(last.settled()) << after << ": " << last.text();
    }

    // How many keys of ]`from`/16; `to`/16] the node at `sixteenth` stores,
    // as a peer's listing finds them; none when it does not answer.
    std::optional<std::size_t> stored_in(unsigned sixteenth, unsigned from, unsigned to) {
        id begin, end;
        if (id::parse(node_id(from), begin) || id::parse(node_id(to), end)) return std::nullopt;
        const network::reply_result result = connections_.exchange(
            ports_.at(sixteenth),
            chord::chord_carrier_request(node_info{}, id{}, chord::carrier_flags::skip_interval_check,
                                         network::node_request_get_range{chord::interval{begin, end}}, 1, 0, 0));
        if (result.error) return std::nullopt;
        const auto* carried = std::get_if<chord::chord_carrier_reply>(&result.reply);
        const auto* listing = carried == nullptr ? nullptr : std::get_if<network::node_reply_content>(&carried->reply);
        if (listing == nullptr) return std::nullopt;
        serialization::input_window in(listing->content.data(), listing->content.size());
        std::vector<id> ids;
        if (serialization::unmarshal_id_list(in, ids)) return std::nullopt;
        return ids.size();
    }

    // How many stable passes the node at `sixteenth` has run.
    std::size_t passes_of(unsigned sixteenth) const {
        const std::string log = nodes_.at(sixteenth)->log();
        std::size_t count = 0;
        for (std::size_t at = log.find(pass_line); at != std::string::npos; at = log.find(pass_line, at + 1)) ++count;
        return count;
    }

    // Waits until the node at `sixteenth` starts a pass at least `gap` after
    // its previous one (as far as the polls see: never shorter).
    bool await_pass_after(unsigned sixteenth, seconds gap) {
        std::size_t seen = passes_of(sixteenth);
        auto previous = steady_clock::now();
        return eventually(seconds(300), [&] {
            const std::size_t now_seen = passes_of(sixteenth);
            if (now_seen == seen) return false;
            const auto now = steady_clock::now();
            const bool after_gap = now - previous >= gap;
            seen = now_seen;
            previous = now;
            return after_gap;
        });
    }

    // Every live node has once run no pass for `settled_silence`: none stays
    // at a pass a second in a settled ring.
    void expect_passes_grow_apart(const std::string& after) {
        struct watch {
            std::size_t seen;
            steady_clock::time_point since;
            bool silent;
        };
        std::map<unsigned, watch> watched;
        for (const auto& [sixteenth, node] : nodes_) {
            if (node && node->running()) watched[sixteenth] = {passes_of(sixteenth), steady_clock::now(), false};
        }
        eventually(seconds(180), [&] {
            bool all = true;
            for (auto& [sixteenth, w] : watched) {
                const std::size_t now_seen = passes_of(sixteenth);
                if (now_seen != w.seen) {
                    w.seen = now_seen;
                    w.since = steady_clock::now();
                }
                w.silent = w.silent || steady_clock::now() - w.since >= settled_silence;
                all = all && w.silent;
            }
            return all;
        });
        for (const auto& [sixteenth, w] : watched) {
            EXPECT_TRUE(w.silent) << after << ": node " << node_id(sixteenth) << " still passes every few seconds";
        }
    }

    void stop_all() {
        for (auto& [sixteenth, node] : nodes_) {
            if (node && node->running()) node->signal(SIGINT);
        }
        for (auto& [sixteenth, node] : nodes_) {
            if (node && node->running()) {
                EXPECT_EQ(node->wait_exit(seconds(30)), 0) << node_id(sixteenth);
            }
        }
    }

    scoped_test_directory directory_;
    std::uint32_t factor_ = 2;
    unsigned first_ = 0;
    std::map<unsigned, std::uint16_t> ports_;
    std::map<unsigned, std::unique_ptr<keld_process>> nodes_;
    std::map<std::string, std::string> latest_;
    node_connections connections_{seconds(5)};
};

TEST_F(ring_change, two_nodes_joining_one_arc_at_once_take_their_entries) {
    ASSERT_NO_FATAL_FAILURE(start_ring(2, {1, 5, 9, 13}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    launch(2);
    launch(3);
    expect_settled("two nodes joined between 1 and 5");
    stop_all();
}

TEST_F(ring_change, copies_follow_nodes_that_join_one_after_another) {
    ASSERT_NO_FATAL_FAILURE(start_ring(2, {1, 9}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    launch(5);
    expect_settled("a node joined between 1 and 9");
    launch(3);
    expect_settled("a node joined between 1 and 5");
    stop_all();
}

TEST_F(ring_change, third_copies_follow_a_join_and_a_leave) {
    ASSERT_NO_FATAL_FAILURE(start_ring(3, {1, 5, 9, 13}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    launch(3);
    expect_settled("a node joined between 1 and 5 with factor 3");
    nodes_.at(9)->signal(SIGTERM);
    EXPECT_EQ(nodes_.at(9)->wait_exit(seconds(30)), 0);
    expect_settled("node 9 left with factor 3");
    stop_all();
}

TEST_F(ring_change, a_node_restarted_on_an_old_store_serves_no_stale_copy) {
    ASSERT_NO_FATAL_FAILURE(start_ring(3, {1, 4, 7, 10, 13}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    expect_settled("a ring of five with factor 3");
    nodes_.at(7)->kill_now();
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring without node 7";
    ASSERT_NO_FATAL_FAILURE(write_all("second"));
    launch(7);
    expect_settled("node 7 restarted on its old store after an update");
    stop_all();
}

// Factor 3: node 13 keeps copies of ]4; 13] until 6 joins, which takes
// ]4; 6] from 7 and copies its writes to 7 and 10 only. Neither 13's arc nor
// its predecessor 10's changes: in a ring that has long been quiet 13 must
// still stop answering reads of those copies within seconds of the join.
TEST_F(ring_change, a_join_three_places_back_soon_ends_the_reads_of_copies_no_longer_kept) {
    ASSERT_NO_FATAL_FAILURE(start_ring(3, {1, 4, 7, 10, 13}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    id from, to;
    ASSERT_FALSE(id::parse(node_id(4), from) || id::parse(node_id(6), to));
    std::vector<std::string> taken;
    for (const auto& [alias, content] : latest_) {
        if (chord::interval{from, to}.contains(id_of(alias))) taken.push_back(alias);
    }
    ASSERT_FALSE(taken.empty());
    direct_reader reader;
    const auto answered = [&] {
        return std::count_if(taken.begin(), taken.end(), [&](const std::string& alias) {
            return reader.copy(ports_.at(13), alias).has_value();
        });
    };
    ASSERT_TRUE(eventually(settle_limit, [&] { return answered() == static_cast<long>(taken.size()); }))
        << "13 answers " << answered() << " of the " << taken.size() << " copies of ]4; 6]";
    // 6 starts right after a pass of 10, the one that tells 13 what to keep:
    // 10's next pass of its own is about half a minute away.
    ASSERT_TRUE(await_pass_after(10, quiet_gap)) << "10 never waited " << quiet_gap.count() << " s between passes";

    const auto started = steady_clock::now();
    launch(6);
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring with node 6";
    eventually(seconds(150), [&] { return answered() == 0; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
    std::cout << "13 answered " << answered() << " of the " << taken.size() << " copies of ]4; 6] " << took.count()
              << " ms after 6 started" << std::endl;
    EXPECT_LT(took.count(), stale_reads_bound.count());
    stop_all();
}

// Factor 2: while node 7 is away, 10 owns its range and 13 holds the
// copies; once 7 is back, those copies are strays on 13, whose own arc never
// changed. In a ring that has long been quiet 13's passes come half a
// minute and more apart: its strays must still go within seconds of 7's
// return, through an update of every entry 7 held (7 comes back older).
// Left out of CI while the strays stay longer (README, what the ring does not
// do yet): run with --gtest_also_run_disabled_tests.
TEST_F(ring_change, DISABLED_a_restarted_nodes_range_leaves_the_node_two_places_after_it_within_seconds) {
    ASSERT_NO_FATAL_FAILURE(start_ring(2, {1, 4, 7, 10, 13}));
    ASSERT_NO_FATAL_FAILURE(write_all("first"));
    // 7's absence and return leave 13's arc as it is: its passes stay far
    // apart.
    ASSERT_TRUE(await_pass_after(13, quiet_gap)) << "13 never waited " << quiet_gap.count() << " s between passes";
    nodes_.at(7)->kill_now();
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring without node 7";
    ASSERT_NO_FATAL_FAILURE(write_all("second"));
    std::optional<std::size_t> strays;
    ASSERT_TRUE(eventually(seconds(60), [&] { return (strays = stored_in(13, 4, 7)).value_or(0) > 0; }))
        << "13 never held copies of 7's range";

    launch(7);
    ASSERT_TRUE(eventually(seconds(120), [&] { return one_ring(live_ports()); })) << "no ring with node 7";
    const auto back = steady_clock::now();
    std::cout << "13 held " << *strays << " keys of 7's range when 7 was back in the ring" << std::endl;
    eventually(seconds(150), [&] { return (strays = stored_in(13, 4, 7)) == std::size_t{0}; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - back);
    std::cout << "13 held " << strays.value_or(0) << " of them " << took.count() << " ms later" << std::endl;
    EXPECT_EQ(strays, std::size_t{0});
    EXPECT_LT(took.count(), strays_gone_bound.count());
    expect_settled("node 7 restarted on its old store after an update");
    expect_passes_grow_apart("node 7 restarted on its old store after an update");
    stop_all();
}

}  // namespace
}  // namespace kel
