// A node frozen for a minute (SIGSTOP: its socket still accepts, it never
// answers) in a ring of five persistent nodes with a replication factor of
// 3, under a write load through the live nodes. Its successor takes its
// range over while it stays frozen: every entry of that range written
// before the freeze reads back through the successor, as owner, before the
// node runs again. The freeze comes as the frozen node asks its successor
// to replicate its range, so that it may catch the pull this starts: a
// listing of that pull under way waited out the nodes' one-minute request
// time-out, and the pull of the range the successor took over waited
// behind it, its reads answered "try again later" (18) until the node ran
// again. Every write acknowledged meanwhile reads back afterwards.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

#include <csignal>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr seconds freeze_length{60};

// How many replication requests from the node at `requester` the log `text`
// shows.
std::size_t requests_from(const std::string& text, std::uint16_t requester) {
    const std::string from = "127.0.0.1:" + std::to_string(requester);
    std::size_t count = 0;
    for (std::size_t at = text.find("got a request to replicate keys"); at != std::string::npos;
         at = text.find("got a request to replicate keys", at + 1)) {
        if (text.substr(at, text.find('\n', at) - at).find(from) != std::string::npos) ++count;
    }
    return count;
}

class frozen_takeover : public keld_cluster {
protected:
    frozen_takeover() : keld_cluster(5, 3, spread_ids(5)) {}
};

TEST_F(frozen_takeover, the_successor_serves_the_frozen_range_before_the_node_runs_again) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::size_t frozen = 2;
    const std::optional<chord::arc> arc = ping(ports_[frozen]);
    ASSERT_TRUE(arc.has_value());
    const std::uint16_t successor = arc->successor.endpoint.port();
    const std::size_t successor_node =
        static_cast<std::size_t>(std::find(ports_.begin(), ports_.end(), successor) - ports_.begin());
    ASSERT_LT(successor_node, ports_.size());

    std::vector<written_entry> range;
    for (const written_entry& entry : make_entries("frozen takeover", 400)) {
        if (arc->is_responsible_for(id_of(entry.alias))) range.push_back(entry);
    }
    ASSERT_FALSE(range.empty());
    ASSERT_EQ(apply_to_each(range, {ports_[0]}, put_entry).size(), range.size());

    write_load load(ports_without({frozen}), load_shape{});
    ASSERT_TRUE(load.goes_on(200, seconds(60))) << load.summary();
    const auto asked = [&] { return requests_from(node(successor_node).log(), ports_[frozen]); };
    const std::size_t asked_before = asked();
    // Frozen either way: the request may not come within the minute.
    const bool asked_again = eventually(seconds(60), [&] { return asked() > asked_before; });
    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    const auto frozen_at = steady_clock::now();

    // Read only once the successor owns the range: a read it refuses
    // would ask it for a stabilization pass.
    const auto owns = [&] {
        const std::optional<chord::arc> now = ping(successor);
        return now && now->predecessor.id == arc->predecessor.id;
    };
    owner_reader direct(seconds(5));
    std::string last_answer;
    const auto serves = [&] {
        return std::all_of(range.begin(), range.end(), [&](const written_entry& entry) {
            last_answer = direct.read(successor, entry.alias);
            return last_answer == entry.content;
        });
    };
    const auto until_resumed = [&] { return duration_cast<seconds>(frozen_at + freeze_length - steady_clock::now()); };
    const bool taken_over = eventually(until_resumed(), owns) && eventually(until_resumed(), serves);
    const auto taken_over_after = duration_cast<milliseconds>(steady_clock::now() - frozen_at);
    std::this_thread::sleep_until(frozen_at + freeze_length);
    ASSERT_TRUE(node(frozen).signal(SIGCONT));
    std::cout << (asked_again ? "frozen as it asked its successor to replicate" : "no request within a minute")
              << "; the successor served its " << range.size() << " entries "
              << (taken_over ? "after " + std::to_string(taken_over_after.count()) + " ms" : "not while it was frozen")
              << std::endl;
    EXPECT_TRUE(taken_over) << "the last answer: " << last_answer;

    ASSERT_TRUE(eventually(seconds(90), [&] { return one_ring(ports_); })) << "no ring of all five after the freeze";
    load.stop();
    const std::vector<written_entry> missing = lost_after(seconds(60), load.acknowledged(), ports_);
    EXPECT_TRUE(missing.empty()) << missing.size() << " lost, for one: " << missing.front().alias;
}

}  // namespace
}  // namespace kel
