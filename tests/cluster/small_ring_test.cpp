// Rings of no more nodes than the replication factor, where every node holds
// a copy of every entry: persistent keld processes, readers through every
// node from the first moment after each change, each answer judged against
// the last acknowledged write. A node that stood still while the others
// changed what it holds copies of, a node back on an old store that loses
// its only peer while its range arrives, and a node left alone once its own
// range has arrived but not its copies of its peer's, must never answer old
// content, a removed entry or "not found" for an acknowledged entry; "try
// again later" is allowed.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Readers per node: a read through a node's handle takes one of the two
// copies at random, and an old copy shows for a few seconds only.
constexpr std::size_t readers_per_node = 2;

// `ports`, each `readers_per_node` times.
std::vector<std::uint16_t> reader_ports(const std::vector<std::uint16_t>& ports) {
    std::vector<std::uint16_t> result;
    for (std::size_t r = 0; r < readers_per_node; ++r) result.insert(result.end(), ports.begin(), ports.end());
    return result;
}

// Writes version 0 of each entry of `groups` through the nodes at `ports`
// and waits until each of them keeps a current copy of each (a node answers
// a copy's read of its peers' ranges only where it keeps current copies):
// without them a node would hold nothing old, and, once alone, would take
// no write of its peer's range.
void write_first_version(const std::vector<versioned_entries*>& groups, const std::vector<std::uint16_t>& ports) {
    direct_reader copies;
    for (versioned_entries* entries : groups) {
        ASSERT_EQ(write_version(*entries, 0, ports), 0u) << "a write failed";
        for (const std::uint16_t holder : ports) {
            const auto held = [&] {
                for (std::size_t i = 0; i < entries->size(); ++i) {
                    if (copies.copy(holder, entries->alias(i)) != entries->content(i, 0)) return false;
                }
                return true;
            };
            ASSERT_TRUE(eventually(seconds(60), held)) << "the node on port " << holder << " lacks a copy";
        }
    }
}

// A ring of `size` nodes with a replication factor of `size`; node `paused`
// stands still (SIGSTOP) until the others have formed a ring without it,
// and through them every entry is updated or removed.
struct pause_case {
    const char* name;
    std::size_t size;
    std::size_t paused;
};

class small_ring_pause : public keld_cluster, public ::testing::WithParamInterface<pause_case> {
protected:
    small_ring_pause()
        : keld_cluster(GetParam().size, static_cast<int>(GetParam().size), spread_ids(GetParam().size)) {}
};

TEST_P(small_ring_pause, a_resumed_node_answers_no_copy_changed_while_it_stood_still) {
    const std::size_t paused = GetParam().paused;
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries updated("updated", 1000);
    versioned_entries removed("removed", 1000);
    ASSERT_NO_FATAL_FAILURE(write_first_version({&updated, &removed}, ports_));

    ASSERT_TRUE(node(paused).signal(SIGSTOP));
    const std::vector<std::uint16_t> live = ports_without({paused});
    ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring(live); })) << "no ring without the paused node";
    ASSERT_EQ(write_version(updated, 1, live), 0u) << "an update failed";
    ASSERT_EQ(write_version(removed, versioned_entries::removed, live), 0u) << "a removal failed";

    ASSERT_TRUE(node(paused).signal(SIGCONT));
    const auto resumed = steady_clock::now();
    read_watch update_readers(updated, reader_ports(ports_));
    read_watch removal_readers(removed, reader_ports(ports_));
    EXPECT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of every node";
    EXPECT_TRUE(eventually(seconds(60), [&] {
        return read_right({&updated, &removed}, ports_);
    })) << "some entry still reads wrong";
    update_readers.stop();
    removal_readers.stop();
    std::cout << "settled " << duration_cast<milliseconds>(steady_clock::now() - resumed).count()
              << " ms after the node resumed (reader r reads through node r mod " << ports_.size()
              << "); reads of updated entries:" << update_readers.text()
              << "\nreads of removed entries:" << removal_readers.text() << std::endl;
    expect_no_wrong_answer("updated entries", update_readers.total());
    expect_no_wrong_answer("removed entries", removal_readers.total());
}

INSTANTIATE_TEST_SUITE_P(cases, small_ring_pause,
                         ::testing::Values(pause_case{"two_nodes_one_paused", 2, 1},
                                           pause_case{"three_nodes_middle_paused", 3, 1}),
                         [](const ::testing::TestParamInfo<pause_case>& shown) { return shown.param.name; });

// Nodes A and S: A is killed; through S the entries A held are updated or
// removed and many more are written; A comes back on its old store joining
// through S, and as soon as it has joined S is lost (stopped, or killed)
// while A's range is still arriving. While S is away A may answer "try again
// later" but nothing of its old store; once S is back (resumed, or
// restarted on its store joining through A) the two form a ring again and
// every entry reads as acknowledged through both.
struct peer_loss_case {
    const char* name;
    bool killed;
};

// New entries written while A is down: enough that A's arrival lasts past
// the moment S is lost.
constexpr std::size_t added_count = 10000;
// How long A is read alone.
constexpr seconds peer_away_for{10};
// A double loss may leave both nodes waiting on each other's arrival for
// up to two minutes before one gives up.
constexpr seconds settle_limit{180};

class small_ring_peer_loss : public keld_cluster, public ::testing::WithParamInterface<peer_loss_case> {
protected:
    small_ring_peer_loss() : keld_cluster(2, 2, spread_ids(2)) {}
};

TEST_P(small_ring_peer_loss, a_returning_node_answers_nothing_old_while_its_only_peer_is_away) {
    constexpr std::size_t returning = 0;
    constexpr std::size_t peer = 1;
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries updated("updated", 1000);
    versioned_entries removed("removed", 1000);
    versioned_entries added("added", added_count);
    // Alone, the peer takes writes of the whole ring only where it kept
    // current copies: on a loaded machine its first copy pull may still be
    // under way.
    ASSERT_NO_FATAL_FAILURE(write_first_version({&updated, &removed}, ports_));

    nodes_[returning]->kill_now();
    const std::vector<std::uint16_t> alone{ports_[peer]};
    ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring(alone); })) << "the peer does not stand alone";
    ASSERT_EQ(write_version(updated, 1, alone), 0u) << "an update failed";
    ASSERT_EQ(write_version(removed, versioned_entries::removed, alone), 0u) << "a removal failed";
    ASSERT_EQ(write_version(added, 0, std::vector<std::uint16_t>(4, ports_[peer])), 0u) << "a write failed";

    ASSERT_NO_FATAL_FAILURE(start(returning, directory_of(returning, "first"), peer));
    const auto listening = steady_clock::now();
    // Lost before it answers the join, the peer would leave the node nothing
    // to join: it gives up and ends.
    ASSERT_TRUE(eventually(seconds(60), [&] {
        const std::optional<chord::arc> arc = ping(ports_[returning]);
        return arc && arc->successor.id != arc->self.id;
    })) << "the returning node did not join";
    const auto joined = steady_clock::now();
    if (GetParam().killed) {
        nodes_[peer]->kill_now();
    } else {
        ASSERT_TRUE(node(peer).signal(SIGSTOP));
    }
    read_watch update_readers(updated, ports_);
    read_watch removal_readers(removed, ports_);
    read_watch added_readers(added, ports_);
    std::this_thread::sleep_for(peer_away_for);
    const read_counts away[] = {update_readers.of(returning), removal_readers.of(returning),
                                added_readers.of(returning)};

    if (GetParam().killed) {
        ASSERT_NO_FATAL_FAILURE(start(peer, directory_of(peer, "first"), returning));
    } else {
        ASSERT_TRUE(node(peer).signal(SIGCONT));
    }
    const auto back = steady_clock::now();
    EXPECT_TRUE(eventually(settle_limit, [&] { return one_ring(ports_); })) << "no ring of both nodes";
    const auto ring_at = steady_clock::now();
    EXPECT_TRUE(eventually(settle_limit, [&] {
        return read_right({&updated, &removed, &added}, ports_);
    })) << "some entry still reads wrong";
    const auto settled_at = steady_clock::now();
    update_readers.stop();
    removal_readers.stop();
    added_readers.stop();

    const auto ms = [](steady_clock::duration d) { return duration_cast<milliseconds>(d).count(); };
    std::cout << "the returning node joined " << ms(joined - listening)
              << " ms after it listened; once the peer was back the ring formed in " << ms(ring_at - back)
              << " ms, every entry read right after " << ms(settled_at - back)
              << " ms\nthrough the returning node while the peer was away: updated entries: " << away[0].text()
              << "\n  removed entries: " << away[1].text() << "\n  added entries: " << away[2].text()
              << "\nin all, updated entries:" << update_readers.text() << "\nremoved entries:" << removal_readers.text()
              << "\nadded entries:" << added_readers.text() << std::endl;
    expect_no_wrong_answer("updated entries", update_readers.total());
    expect_no_wrong_answer("removed entries", removal_readers.total());
    expect_no_wrong_answer("added entries", added_readers.total());
}

INSTANTIATE_TEST_SUITE_P(cases, small_ring_peer_loss,
                         ::testing::Values(peer_loss_case{"peer_stopped", false}, peer_loss_case{"peer_killed", true}),
                         [](const ::testing::TestParamInfo<peer_loss_case>& shown) { return shown.param.name; });

// Nodes A and B, factor 2: B's copies of A's range fall behind while A
// alone takes updates, removals and new entries, because B stands still
// (SIGSTOP) or is down. Then B runs again (SIGCONT, or a restart on its store
// joining through A), and as soon as B logs that its own range has arrived,
// A is lost: killed, or stopped for a while. B alone may answer "try again
// later" for A's range, but nothing old: no old content, no removed entry,
// and no put of an entry that A holds may be acknowledged. Once A is back
// (restarted on its store, or resumed) every entry reads as acknowledged.
//
// Whether B's own range arrives before its copies of A's range have been
// brought up to date is a race between the two nodes' passes, which B loses
// about one time in four here: the case goes through rounds of it, up to the
// first with a wrong answer. KEL_LONE_COPY_ROUNDS sets them (3 by default).
struct lone_copy_case {
    const char* name;
    bool restarted;  // B restarts on its store and A is stopped; else B resumes and A is killed
    seconds alone_for;
};

std::size_t lone_copy_rounds() {
    const char* set = std::getenv("KEL_LONE_COPY_ROUNDS");
    const long value = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : 3;
}

constexpr char arrived_line[] = "have arrived";

// Follows a growing log file, reading only what was added since the last
// look: a node's debug log grows by megabytes.
class log_follower {
public:
    explicit log_follower(const fs::path& path) : path_(path.string()) {}

    // How many lines holding `text` were added since the last call.
    std::size_t added(const std::string& text) {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_), std::ios::beg);
        std::size_t found = 0;
        std::string line;
        // A last line without its end is still being written: read again.
        while (std::getline(in, line) && !in.eof()) {
            read_ += line.size() + 1;
            if (line.find(text) != std::string::npos) ++found;
        }
        return found;
    }

private:
    const std::string path_;
    std::size_t read_ = 0;  // bytes of whole lines looked at
};

// Puts each entry of `entries` again, with version 1, through the node at
// `port`, round after round until stopped, each until one put is
// acknowledged; an acknowledged put is entered in `entries`.
class put_probe {
public:
    put_probe(versioned_entries& entries, std::uint16_t port)
        : entries_(entries), thread_([this, port] { run(port); }) {}
    ~put_probe() { stop(); }
    put_probe(const put_probe&) = delete;
    put_probe& operator=(const put_probe&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t acknowledged() const { return acknowledged_; }
    std::string text() const {
        std::ostringstream out;
        out << acknowledged_ << " acknowledged, " << already_existing_ << " refused as existing, " << try_again_
            << " try again, " << other_ << " other failures";
        return out.str();
    }

private:
    void run(std::uint16_t port) {
        std::vector<char> put(entries_.size(), 0);
        std::unique_ptr<client_handle> handle;
        for (std::size_t i = 0; !stopping_; i = (i + 1) % entries_.size()) {
            if (put[i]) continue;
            if (!handle || !handle->connected()) handle = std::make_unique<client_handle>(port);
            const kel_error_t status = handle->connected() ? handle->put(entries_.alias(i), entries_.content(i, 1)) : -1;
            if (status == 0) {
                put[i] = 1;
                entries_.acknowledge(i, 1);
                ++acknowledged_;
            } else if (status == kel_e_already_exists) {
                ++already_existing_;
            } else if (status == kel_e_unstable_cluster) {
                ++try_again_;
            } else {
                ++other_;
                handle.reset();
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
    }

    versioned_entries& entries_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> acknowledged_{0};
    std::atomic<std::size_t> already_existing_{0};
    std::atomic<std::size_t> try_again_{0};
    std::atomic<std::size_t> other_{0};
    std::thread thread_;
};

class small_ring_lone_copies : public keld_cluster, public ::testing::WithParamInterface<lone_copy_case> {
protected:
    static constexpr std::size_t a = 0;
    static constexpr std::size_t b = 1;

    small_ring_lone_copies() : keld_cluster(2, 2, spread_ids(2)) {}

    // Takes B away and back and A away and back once, on fresh entries.
    void lone_round(std::size_t round) {
        const lone_copy_case& c = GetParam();
        const std::string tag = "round " + std::to_string(round) + " ";
        versioned_entries updated(tag + "updated", 1000);
        versioned_entries removed(tag + "removed", 500);
        versioned_entries created(tag + "created", 500);
        // A, back from the last round, takes B's writes alone only once its
        // copies of B's range are current again.
        ASSERT_NO_FATAL_FAILURE(write_first_version({&updated, &removed}, ports_));

        if (c.restarted) {
            nodes_[b]->kill_now();
        } else {
            ASSERT_TRUE(node(b).signal(SIGSTOP));
        }
        const std::vector<std::uint16_t> alone{ports_[a]};
        ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring(alone); })) << "A does not stand alone";
        const std::vector<std::uint16_t> through_a(4, ports_[a]);
        ASSERT_EQ(write_version(updated, 1, through_a), 0u) << "an update failed";
        ASSERT_EQ(write_version(removed, versioned_entries::removed, through_a), 0u) << "a removal failed";
        ASSERT_EQ(write_version(created, 0, through_a), 0u) << "a write failed";

        log_follower b_log(node(b).log_path());
        b_log.added(arrived_line);
        const auto back = steady_clock::now();
        if (c.restarted) {
            ASSERT_NO_FATAL_FAILURE(start(b, directory_of(b, "first"), a));
        } else {
            ASSERT_TRUE(node(b).signal(SIGCONT));
        }
        // Polled often: B's copies of A's range may come up to date soon
        // after its own range has arrived.
        const auto deadline = back + seconds(60);
        while (b_log.added(arrived_line) == 0 && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_LT(steady_clock::now(), deadline) << "B's range never arrived";
        const auto arrived = steady_clock::now();
        if (c.restarted) {
            ASSERT_TRUE(node(a).signal(SIGSTOP));
        } else {
            nodes_[a]->kill_now();
        }
        const auto lost = steady_clock::now();

        read_watch update_readers(updated, {ports_[b]});
        read_watch removal_readers(removed, {ports_[b]});
        read_watch created_readers(created, {ports_[b]});
        put_probe puts(created, ports_[b]);
        std::this_thread::sleep_for(c.alone_for);
        puts.stop();
        const read_counts away[] = {update_readers.of(0), removal_readers.of(0), created_readers.of(0)};

        if (c.restarted) {
            ASSERT_TRUE(node(a).signal(SIGCONT));
        } else {
            ASSERT_NO_FATAL_FAILURE(start(a, directory_of(a, "first"), b));
        }
        const auto returned = steady_clock::now();
        EXPECT_TRUE(eventually(settle_limit, [&] { return one_ring(ports_); })) << "no ring of both nodes";
        EXPECT_TRUE(eventually(settle_limit, [&] {
            return read_right({&updated, &removed, &created}, ports_);
        })) << "some entry still reads wrong";
        const auto settled = steady_clock::now();
        update_readers.stop();
        removal_readers.stop();
        created_readers.stop();

        const auto ms = [](steady_clock::duration d) { return duration_cast<milliseconds>(d).count(); };
        std::cout << tag << ": B's range arrived " << ms(arrived - back) << " ms after B ran again; A was lost "
                  << ms(lost - arrived) << " ms later; once A was back every entry read right after "
                  << ms(settled - returned) << " ms\nthrough B while A was away: updated entries: " << away[0].text()
                  << "\n  removed entries: " << away[1].text() << "\n  created entries: " << away[2].text()
                  << "\nputs of the created entries through B: " << puts.text()
                  << "\nin all, updated entries:" << update_readers.text() << "\nremoved entries:"
                  << removal_readers.text() << "\ncreated entries:" << created_readers.text() << std::endl;
        expect_no_wrong_answer("updated entries", update_readers.total());
        expect_no_wrong_answer("removed entries", removal_readers.total());
        expect_no_wrong_answer("created entries", created_readers.total());
        EXPECT_EQ(puts.acknowledged(), 0u) << "puts of existing entries acknowledged";
    }
};

TEST_P(small_ring_lone_copies, a_node_alone_answers_nothing_from_copies_that_fell_behind) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::size_t rounds = lone_copy_rounds();
    for (std::size_t round = 0; round < rounds && !HasFailure(); ++round) lone_round(round);
}

INSTANTIATE_TEST_SUITE_P(cases, small_ring_lone_copies,
                         ::testing::Values(lone_copy_case{"resumed_node_peer_killed", false, seconds(10)},
                                           lone_copy_case{"restarted_node_peer_stopped", true, seconds(12)}),
                         [](const ::testing::TestParamInfo<lone_copy_case>& shown) { return shown.param.name; });

}  // namespace
}  // namespace kel
