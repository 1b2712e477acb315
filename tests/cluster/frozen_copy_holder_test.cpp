// Readers beside a frozen copy holder (SIGSTOP: its socket still accepts, it
// never answers), with persistent keld processes and a replication factor
// of 2. A read tries one of an entry's copies first; a copy holder that does
// not answer must cost a reader of a live owner's entries neither a failed
// read nor its pace once the ring has routed around the frozen node. The
// frozen node's own entries are not read: only its time-out ends their wait.
#include "api/testing/library_environment.hpp"
#include "core/testing/program_runner.hpp"
#include "tests/cluster/testing/cluster.hpp"

#include <csignal>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The entries of `entries` that the node at `port` does not own.
std::vector<written_entry> owned_by_others(const std::vector<written_entry>& entries, std::uint16_t port) {
    const std::optional<chord::arc> arc = ping(port);
    EXPECT_TRUE(arc.has_value()) << port;
    std::vector<written_entry> result;
    for (const written_entry& entry : entries) {
        if (arc && !arc->is_responsible_for(id_of(entry.alias))) result.push_back(entry);
    }
    return result;
}

// Readers that each read every entry of `known` once, as a handle that has
// met the whole ring, then `entries` in turn, one read every 10 ms at most,
// through a handle of their own kept until stopped. They count the reads of
// `entries` that answered the entry's content per second and keep the
// others, and the slow reads.
class paced_readers {
public:
    // One reader per port; `time_out` none keeps the library's default.
    paced_readers(const std::vector<std::uint16_t>& ports, const std::vector<written_entry>& known,
                  std::vector<written_entry> entries, std::optional<milliseconds> time_out)
        : known_(known), entries_(std::move(entries)), origin_(steady_clock::now()) {
        for (std::size_t r = 0; r < ports.size(); ++r) {
            readers_.emplace_back([this, r, port = ports[r], time_out] { read(r, port, time_out); });
        }
    }
    ~paced_readers() { stop(); }
    paced_readers(const paced_readers&) = delete;
    paced_readers& operator=(const paced_readers&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& reader : readers_) {
            if (reader.joinable()) reader.join();
        }
    }

    // Reads per second that answered and ended within [from, to).
    double answered_per_second(steady_clock::time_point from, steady_clock::time_point to) const {
        const long first = second_of(from);
        const long last = second_of(to);
        std::size_t count = 0;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [second, answered] : answered_) {
            if (second >= first && second < last) count += answered;
        }
        return last > first ? static_cast<double>(count) / static_cast<double>(last - first) : 0.0;
    }
    // Whether every reader has read `known`, `count` answered reads of
    // `entries` followed, and none failed in the last `quiet` (after a join
    // a node answers "try again later" while it pulls its range).
    bool settled(std::size_t count, seconds quiet) const {
        const auto since = steady_clock::now() - quiet;
        return ready_ == readers_.size() && answered_total() >= count && failures_since(since).empty() &&
               origin_ < since;
    }
    // The failed reads that began at `since` or later.
    std::vector<std::string> failures_since(steady_clock::time_point since) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> result;
        for (const auto& [start, what] : failures_) {
            if (start >= since) result.push_back(what);
        }
        return result;
    }
    std::size_t answered_total() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        for (const auto& [second, answered] : answered_) total += answered;
        return total;
    }
    // The slowest read that began at `since` or later.
    milliseconds slowest_since(steady_clock::time_point since) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        milliseconds slowest{0};
        for (const auto& [start, took] : slow_reads_) {
            if (start >= since) slowest = std::max(slowest, took);
        }
        return slowest;
    }

private:
    long second_of(steady_clock::time_point at) const {
        return static_cast<long>(duration_cast<seconds>(at - origin_).count());
    }

    void read(std::size_t r, std::uint16_t port, std::optional<milliseconds> time_out) {
        client_handle handle(port);
        if (!handle.connected() || (time_out && !handle.set_time_out(*time_out))) {
            const std::lock_guard<std::mutex> lock(mutex_);
            failures_.emplace_back(steady_clock::now(), "no handle through port " + std::to_string(port));
            return;
        }
        for (const written_entry& entry : known_) handle.get(entry.alias);
        ready_ += 1;
        for (std::size_t i = r; !stopping_; ++i) {
            const written_entry& entry = entries_[i % entries_.size()];
            const auto start = steady_clock::now();
            const std::string answer = handle.get(entry.alias);
            const auto end = steady_clock::now();
            const auto took = duration_cast<milliseconds>(end - start);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (answer == entry.content) {
                    ++answered_[second_of(end)];
                } else {
                    failures_.emplace_back(start, "\"" + entry.alias + "\" through port " + std::to_string(port) +
                                                      " at +" + std::to_string(second_of(start)) + " s: " + answer);
                }
                // Only reads slower than the pace can be the slowest.
                if (took >= milliseconds(100)) slow_reads_.emplace_back(start, took);
            }
            std::this_thread::sleep_until(start + milliseconds(10));
        }
    }

    const std::vector<written_entry>& known_;
    const std::vector<written_entry> entries_;
    const steady_clock::time_point origin_;
    std::atomic<std::size_t> ready_{0};  // readers that have read `known`
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<long, std::size_t> answered_;                                       // guarded by mutex_
    std::vector<std::pair<steady_clock::time_point, std::string>> failures_;     // guarded by mutex_
    std::vector<std::pair<steady_clock::time_point, milliseconds>> slow_reads_;  // guarded by mutex_
    std::vector<std::thread> readers_;
};

std::string first_of(const std::vector<std::string>& failures) {
    return failures.empty() ? std::string("none") : failures.front();
}

// The failures of `failures` other than 18, "try again later", which a live
// node answers for a moment while the ring takes the frozen node out: no
// choice of the reader's handle avoids it. `retry_later` counts those.
std::vector<std::string> not_retry_later(const std::vector<std::string>& failures, std::size_t& retry_later) {
    const std::string answered_18 = ": status 18";
    std::vector<std::string> result;
    for (const std::string& failure : failures) {
        if (failure.size() >= answered_18.size() &&
            failure.compare(failure.size() - answered_18.size(), answered_18.size(), answered_18) == 0) {
            ++retry_later;
        } else {
            result.push_back(failure);
        }
    }
    return result;
}

class frozen_copy_holder : public keld_cluster {
protected:
    // Even ranges: each node owns a share of any handful of entries.
    explicit frozen_copy_holder(std::size_t size) : keld_cluster(size, 2, spread_ids(size)) {}

    // `count` entries put through the nodes at `through`.
    std::vector<written_entry> written(std::size_t count, const std::vector<std::uint16_t>& through) {
        const std::vector<written_entry> result = apply_to_each(make_entries("frozen copy", count), through, put_entry);
        EXPECT_EQ(result.size(), count);
        return result;
    }

    void stop_nodes() {
        for (auto& node : nodes_) node->signal(SIGCONT);
        for (auto& node : nodes_) node->signal(SIGINT);
        for (auto& node : nodes_) node->wait_exit(seconds(30));
    }
};

class frozen_copy_holder_in_five : public frozen_copy_holder {
protected:
    frozen_copy_holder_in_five() : frozen_copy_holder(5) {}
};

// For 60 s, readers with a 2 s time-out and readers with the library's
// default one, each through a live node.
TEST_F(frozen_copy_holder_in_five, readers_of_live_owners_keep_answering_at_their_pace) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::size_t frozen = 2;
    const std::vector<std::uint16_t> live = ports_without({frozen});
    const std::vector<written_entry> all = written(400, live);
    const std::vector<written_entry> entries = owned_by_others(all, ports_[frozen]);
    ASSERT_FALSE(entries.empty());

    paced_readers short_wait(live, all, entries, milliseconds(2000));
    paced_readers default_wait(live, all, entries, std::nullopt);
    ASSERT_TRUE(eventually(seconds(120), [&] {
        return short_wait.settled(entries.size(), seconds(10)) && default_wait.settled(entries.size(), seconds(10));
    })) << "first failure: " << first_of(short_wait.failures_since(steady_clock::now() - seconds(10)));
    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    const auto frozen_at = steady_clock::now();
    const double before = short_wait.answered_per_second(frozen_at - seconds(10), frozen_at);

    const bool routed_around = eventually(seconds(60), [&] { return one_ring(live); });
    const auto routed_at = steady_clock::now();
    std::this_thread::sleep_until(frozen_at + seconds(60));
    const double after = short_wait.answered_per_second(routed_at, steady_clock::now());
    ASSERT_TRUE(node(frozen).signal(SIGCONT));
    short_wait.stop();
    default_wait.stop();

    std::size_t retry_later = 0;
    const std::vector<std::string> short_failures = not_retry_later(short_wait.failures_since(frozen_at), retry_later);
    const std::vector<std::string> default_failures =
        not_retry_later(default_wait.failures_since(frozen_at), retry_later);
    std::cout << "routed around after " << duration_cast<milliseconds>(routed_at - frozen_at).count()
              << " ms; answered reads per second (2 s time-out): " << before << " before the freeze, " << after
              << " once routed around; slowest read in the freeze: "
              << short_wait.slowest_since(frozen_at).count() << " ms (2 s time-out), "
              << default_wait.slowest_since(frozen_at).count() << " ms (default time-out); failed reads: "
              << short_failures.size() << " and " << default_failures.size() << ", and " << retry_later
              << " answered 18" << std::endl;
    EXPECT_TRUE(routed_around);
    EXPECT_TRUE(short_failures.empty()) << "first: " << first_of(short_failures);
    EXPECT_TRUE(default_failures.empty()) << "first: " << first_of(default_failures);
    EXPECT_GE(after * 2, before);
    stop_nodes();
}

class frozen_copy_holder_in_two : public frozen_copy_holder {
protected:
    frozen_copy_holder_in_two() : frozen_copy_holder(2) {}
};

// A 1 s time-out: a handle that knows both nodes reads every entry of the
// live one once the other is frozen, and so does a shell started then.
TEST_F(frozen_copy_holder_in_two, the_live_node_answers_its_entries) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::size_t frozen = 1;
    const std::uint16_t live = ports_[0];
    const std::vector<written_entry> all = written(40, {live});
    const std::vector<written_entry> entries = owned_by_others(all, ports_[frozen]);
    ASSERT_FALSE(entries.empty());
    // The shell reads an alias of one token, owned by the live node.
    std::vector<written_entry> one_token;
    for (int i = 0; i < 16; ++i) one_token.push_back({"shell_" + std::to_string(i), "read by the shell"});
    ASSERT_EQ(apply_to_each(one_token, {live}, put_entry).size(), one_token.size());
    const std::vector<written_entry> shell_entries = owned_by_others(one_token, ports_[frozen]);
    ASSERT_FALSE(shell_entries.empty());
    client_handle reader(live);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.set_time_out(milliseconds(1000)));
    // Reading every entry teaches the handle both nodes' arcs.
    for (const written_entry& entry : all) ASSERT_EQ(reader.get_once_arrived(entry.alias), entry.content);

    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    std::map<std::string, std::size_t> answers;
    for (const written_entry& entry : entries) {
        const std::string answer = reader.get(entry.alias);
        ++answers[answer == entry.content ? "answered" : answer];
    }
    program_options shell;
    shell.arguments = {"--daemon", "127.0.0.1:" + std::to_string(live), "get", shell_entries.front().alias};
    const program_result got = run_program(KELSH_PROGRAM, shell, seconds(60));
    ASSERT_TRUE(node(frozen).signal(SIGCONT));

    std::cout << entries.size() << " reads of the live node's entries:";
    for (const auto& [answer, count] : answers) std::cout << " " << answer << ": " << count;
    std::cout << "; the shell printed \"" << got.standard_output << "\", \"" << got.standard_error << "\""
              << std::endl;
    EXPECT_EQ(answers, (std::map<std::string, std::size_t>{{"answered", entries.size()}}));
    EXPECT_EQ(got.standard_output, shell_entries.front().content);
    EXPECT_EQ(got.exit_code, 0) << got.standard_error;
    stop_nodes();
}

}  // namespace
}  // namespace kel
