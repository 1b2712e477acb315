// Writes to a frozen node's range (SIGSTOP: its socket still accepts, it
// never answers) through the live nodes of a ring of five persistent nodes
// with a replication factor of 2, each tried again every 200 ms while it
// fails, as a client does. The frozen node's successor holds a copy of
// every entry of that range, so once the ring has routed around the frozen
// node (its predecessor and its successor name each other) the successor
// takes writes to the range at once: no write begun after that may be
// refused as "try again later" (18), puts of new entries included, and
// every write acknowledged during the freeze reads back once the node runs
// again. The test prints when each kind of write went through.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"

#include <csignal>

namespace kel {
namespace {

using namespace testing;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr milliseconds client_time_out{1000};
constexpr milliseconds retry_pause{200};
constexpr seconds give_up_after{60};

// One write of the frozen range: a put of a new entry, or an update of one
// written before the freeze. Times count from the freeze.
struct range_write {
    written_entry entry;
    bool update = false;
    std::optional<milliseconds> written_at;
    std::vector<milliseconds> refusals;  // when each attempt answered 18 began
    std::size_t other_failures = 0;
};

// Writers, one per node of `ports`, each trying its share of `writes`
// again every 200 ms until acknowledged or `give_up_after` from `origin`.
void write_all(std::vector<range_write>& writes, const std::vector<std::uint16_t>& ports,
               steady_clock::time_point origin) {
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < ports.size(); ++w) {
        writers.emplace_back([&, w] {
            client_handle handle(ports[w]);
            if (!handle.connected() || !handle.set_time_out(client_time_out)) return;
            for (bool left = true; left && steady_clock::now() < origin + give_up_after;) {
                left = false;
                for (std::size_t i = w; i < writes.size(); i += ports.size()) {
                    range_write& write = writes[i];
                    if (write.written_at) continue;
                    const auto began = duration_cast<milliseconds>(steady_clock::now() - origin);
                    const kel_error_t status = write.update ? handle.update(write.entry.alias, write.entry.content)
                                                            : handle.put(write.entry.alias, write.entry.content);
                    // A put that timed out may have been taken all the same.
                    if (status == 0 || (status == kel_e_already_exists && write.other_failures > 0)) {
                        write.written_at = duration_cast<milliseconds>(steady_clock::now() - origin);
                    } else if (status == kel_e_unstable_cluster) {
                        write.refusals.push_back(began);
                    } else {
                        ++write.other_failures;
                    }
                    left = left || !write.written_at;
                }
                if (left) std::this_thread::sleep_for(retry_pause);
            }
        });
    }
    for (auto& writer : writers) writer.join();
}

class frozen_range : public keld_cluster {
protected:
    frozen_range() : keld_cluster(5, 2, spread_ids(5)) {}
};

TEST_F(frozen_range, takes_writes_from_the_moment_the_ring_routes_around_it) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    const std::size_t frozen = 2;
    const std::optional<chord::arc> arc = ping(ports_[frozen]);
    ASSERT_TRUE(arc.has_value());
    const std::uint16_t successor = arc->successor.endpoint.port();
    const std::uint16_t predecessor = arc->predecessor.endpoint.port();

    std::vector<range_write> writes;
    for (int i = 0; writes.size() < 24; ++i) {
        const std::string alias = "frozen range " + std::to_string(i);
        if (!arc->is_responsible_for(id_of(alias))) continue;
        range_write write;
        write.entry = {alias, "first content of " + alias};
        write.update = writes.size() % 2 == 0;
        writes.push_back(write);
    }
    std::vector<written_entry> existing;
    for (const range_write& write : writes) {
        if (write.update) existing.push_back(write.entry);
    }
    ASSERT_EQ(apply_to_each(existing, {ports_[0]}, put_entry).size(), existing.size());
    direct_reader copies;
    ASSERT_TRUE(eventually(seconds(60), [&] {
        return std::all_of(existing.begin(), existing.end(), [&](const written_entry& entry) {
            return copies.copy(successor, entry.alias) == entry.content;
        });
    })) << "the successor holds no copy of some entry";
    for (range_write& write : writes) write.entry.content = "written during the freeze: " + write.entry.alias;

    ASSERT_TRUE(node(frozen).signal(SIGSTOP));
    const auto frozen_at = steady_clock::now();
    // When the ring had first routed around the frozen node: its
    // predecessor and its successor name each other. The watch goes on
    // after the last write, within a bound: the successor may take every
    // write before the predecessor's next pass names it.
    std::optional<milliseconds> taken_over;
    std::thread watch([&] {
        while (!taken_over && steady_clock::now() - frozen_at < seconds(60)) {
            const std::optional<chord::arc> after = ping(successor);
            const std::optional<chord::arc> before = ping(predecessor);
            if (after && before && after->predecessor.id == before->self.id && before->successor.id == after->self.id) {
                taken_over = duration_cast<milliseconds>(steady_clock::now() - frozen_at);
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    write_all(writes, ports_without({frozen}), frozen_at);
    watch.join();
    ASSERT_TRUE(node(frozen).signal(SIGCONT));

    // Per kind of write: when the last went through, and the refusals.
    std::map<bool, milliseconds> last_written;
    std::map<bool, std::size_t> refused;
    std::map<bool, std::size_t> refused_after_take_over;
    std::vector<written_entry> written;
    for (const range_write& write : writes) {
        refused[write.update] += write.refusals.size();
        refused_after_take_over[write.update] +=
            std::count_if(write.refusals.begin(), write.refusals.end(),
                          [&](milliseconds began) { return taken_over && began > *taken_over; });
        if (!write.written_at) {
            ADD_FAILURE() << "\"" << write.entry.alias << "\" never written";
            continue;
        }
        last_written[write.update] = std::max(last_written[write.update], *write.written_at);
        written.push_back(write.entry);
    }
    ASSERT_TRUE(taken_over.has_value()) << "the ring never routed around the frozen node";
    std::cout << "the ring routed around the frozen node " << taken_over->count() << " ms into the freeze";
    for (const bool update : {false, true}) {
        std::cout << "; the last " << (update ? "update" : "put") << " went through at " << last_written[update].count()
                  << " ms, " << refused[update] << " answers 18, " << refused_after_take_over[update]
                  << " of them to attempts begun after the take-over";
    }
    std::cout << std::endl;
    for (const bool update : {false, true}) {
        EXPECT_EQ(refused_after_take_over[update], 0u) << (update ? "updates" : "puts of new entries");
    }

    ASSERT_TRUE(eventually(seconds(90), [&] { return one_ring(ports_); })) << "no ring of all five after the freeze";
    const std::vector<written_entry> missing = lost_after(seconds(60), written, ports_);
    EXPECT_TRUE(missing.empty()) << missing.size() << " lost, for one: " << missing.front().alias;
}

}  // namespace
}  // namespace kel
