// An update with an expiry, once expired, must stay expired when a node
// comes back with what it held before: persistent keld processes with fixed
// identifiers and a replication factor of 2; node 1 goes away (killed, or
// paused past the ring's failure detection) holding the first version of
// every entry; through the others some entries are updated with an expiry a
// few seconds ahead, others removed and written again; once the expiry has
// passed node 1 comes back, and readers through every node, from the first
// moment on, judge each answer against the last acknowledged write (an
// expired entry counts as removed). Afterwards no node may still hold the
// first version of an expired entry.
#include "api/testing/library_environment.hpp"
#include "tests/cluster/testing/cluster.hpp"
#include "tests/cluster/testing/read_watch.hpp"

#include <csignal>
#include <ctime>

namespace kel {
namespace {

using namespace testing;

constexpr std::size_t expiring_count = 300;
constexpr std::size_t rewritten_count = 150;
// The least time the updates have before they expire.
constexpr std::time_t least_expiry = 5;
// How long the readers go on once the ring of every node has formed again.
constexpr seconds watch_after_ring{15};
constexpr std::size_t returning = 1;

enum class absence { killed, paused };

struct expiry_case {
    const char* name;
    std::size_t size;
    absence how;
};

class cluster_expiry : public keld_cluster, public ::testing::WithParamInterface<expiry_case> {
protected:
    cluster_expiry() : keld_cluster(GetParam().size, 2, spread_ids(GetParam().size)) {
        // Peers given up on after 3 s, so that a paused node is soon routed around.
        extra_options_ = {"--request-timeout", "3"};
    }

    void go_away() {
        if (GetParam().how == absence::killed) {
            nodes_[returning]->kill_now();
        } else {
            ASSERT_TRUE(node(returning).signal(SIGSTOP));
        }
    }

    void come_back() {
        if (GetParam().how == absence::paused) {
            ASSERT_TRUE(node(returning).signal(SIGCONT));
            return;
        }
        std::vector<std::string> options{"--replication", "2", "-r", "db", "--id", ids_[returning]};
        options.insert(options.end(), extra_options_.begin(), extra_options_.end());
        nodes_[returning] = std::make_unique<keld_process>(directory_of(returning, "first"), ports_[returning],
                                                           ring_options(ports_[0], options));
    }

    // The copies that node holds of the first version of `entries`, per node.
    std::vector<std::size_t> first_versions_held(const versioned_entries& entries) {
        direct_reader copies;
        std::vector<std::size_t> held(ports_.size(), 0);
        for (std::size_t n = 0; n < ports_.size(); ++n) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (copies.copy(ports_[n], entries.alias(i)) == entries.content(i, 0)) ++held[n];
            }
        }
        return held;
    }
};

TEST_P(cluster_expiry, an_expired_update_never_brings_back_what_it_replaced) {
    ASSERT_NO_FATAL_FAILURE(start_ring());
    versioned_entries expiring("expiring", expiring_count);
    versioned_entries rewritten("rewritten", rewritten_count);
    const auto writing = steady_clock::now();
    ASSERT_EQ(write_version(expiring, 0, ports_), 0u) << "a write failed";
    ASSERT_EQ(write_version(rewritten, 0, ports_), 0u) << "a write failed";
    // The updates must all be acknowledged before they expire: on a loaded
    // machine the expiry leaves them three times what the first writes took.
    const std::time_t expires_in = std::max<std::time_t>(
        least_expiry, 3 * std::chrono::duration_cast<seconds>(steady_clock::now() - writing).count() + 1);

    ASSERT_NO_FATAL_FAILURE(go_away());
    const std::vector<std::uint16_t> others = ports_without({returning});
    ASSERT_TRUE(eventually(seconds(60), [&] { return one_ring(others); })) << "no ring without node 1";
    const std::time_t expiry = std::time(nullptr) + expires_in;
    ASSERT_EQ(write_version(expiring, 1, others, expiry), 0u) << "an update failed";
    ASSERT_EQ(write_version(rewritten, versioned_entries::removed, others), 0u) << "a removal failed";
    ASSERT_EQ(write_version(rewritten, 2, others), 0u) << "a rewrite failed";
    ASSERT_LT(std::time(nullptr), expiry) << "the updates took longer than their expiry";

    // Expiry is to the second: a second more and every node takes them for expired.
    ASSERT_TRUE(eventually(seconds(30), [&] { return std::time(nullptr) > expiry; }));
    for (std::size_t i = 0; i < expiring.size(); ++i) expiring.acknowledge(i, versioned_entries::removed);
    ASSERT_TRUE(read_right({&expiring}, others)) << "an expired entry read present before node 1 came back";

    read_watch readers(expiring, ports_);
    read_watch rewrite_readers(rewritten, ports_);
    ASSERT_NO_FATAL_FAILURE(come_back());
    EXPECT_TRUE(eventually(seconds(120), [&] { return one_ring(ports_); })) << "no ring of every node";
    std::this_thread::sleep_for(watch_after_ring);
    readers.stop();
    rewrite_readers.stop();
    std::cout << "reads of expired entries: " << readers.total().text() << readers.text() << std::endl;
    std::cout << "reads of rewritten entries: " << rewrite_readers.total().text() << std::endl;
    expect_no_wrong_answer("expired entries", readers.total());
    expect_no_wrong_answer("rewritten entries", rewrite_readers.total());

    EXPECT_TRUE(read_right({&expiring, &rewritten}, ports_)) << "a node answers wrong once settled";
    const std::vector<std::size_t> held = first_versions_held(expiring);
    for (std::size_t n = 0; n < held.size(); ++n) {
        std::cout << "node " << n << " holds the first version of " << held[n] << " expired entries" << std::endl;
        EXPECT_EQ(held[n], 0u) << "node " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, cluster_expiry,
                         ::testing::Values(expiry_case{"two_nodes_killed", 2, absence::killed},
                                           expiry_case{"two_nodes_paused", 2, absence::paused},
                                           expiry_case{"three_nodes_killed", 3, absence::killed},
                                           expiry_case{"three_nodes_paused", 3, absence::paused}),
                         [](const ::testing::TestParamInfo<expiry_case>& shown) { return shown.param.name; });

}  // namespace
}  // namespace kel
