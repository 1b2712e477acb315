// Which keys migrate to a peer and which are copied from it, for each state
// of the two copies, and what a read of the local metadata passes over.
#include "core/testing/log_capture.hpp"
#include "kernel/range_selection.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kel::kernel {
namespace {

using error_code = boost::system::error_code;

network::entry_metadata stamped(std::uint64_t time) {
    network::entry_metadata metadata;
    metadata.xmin.time = time;
    return metadata;
}

enum class there { absent, older, equal, newer, undescribed };

struct copy_case {
    const char* name;
    there remote;
    bool migrated;    // the local copy moves to the peer
    bool replicated;  // the peer's copy is pulled here (when it has one)
};

TEST(range_selection, each_state_of_the_peer_copy) {
    const std::vector<copy_case> cases{
        {"the peer lacks the key", there::absent, true, false},
        {"the peer's copy is older", there::older, true, false},
        {"both copies are equal", there::equal, false, false},
        {"the peer's copy is newer", there::newer, false, true},
        {"the peer listed the key but did not describe it", there::undescribed, false, false},
    };
    const id key{1, 2, 3, 4};
    const std::uint64_t local_time = 100;
    for (const copy_case& c : cases) {
        peer_metadata remote;
        const std::uint64_t times[] = {0, local_time - 1, local_time, local_time + 1, 0};
        const auto state = static_cast<std::size_t>(c.remote);
        if (c.remote == there::undescribed) remote.undescribed.insert(key);
        if (c.remote != there::absent && c.remote != there::undescribed) remote.described[key] = stamped(times[state]);
        const metadata_map local{{key, stamped(local_time)}};

        EXPECT_EQ(keys_to_migrate(remote, local).size(), c.migrated ? 1u : 0u) << c.name;
        EXPECT_EQ(keys_to_replicate(remote.described, local).size(), c.replicated ? 1u : 0u) << c.name;
    }
}

TEST(range_selection, keys_come_out_ascending_and_keys_only_the_peer_has_never_migrate) {
    peer_metadata remote;
    remote.described = {{id{0, 0, 0, 5}, stamped(7)}, {id{0, 0, 0, 9}, stamped(7)}};
    const metadata_map local{{id{0, 0, 0, 3}, stamped(7)}, {id{0, 0, 0, 5}, stamped(7)}, {id{0, 0, 0, 12}, stamped(1)}};
    EXPECT_EQ(keys_to_migrate(remote, local), (std::deque<id>{id{0, 0, 0, 3}, id{0, 0, 0, 12}}));
    EXPECT_EQ(keys_to_replicate(remote.described, {}), (std::deque<id>{id{0, 0, 0, 5}, id{0, 0, 0, 9}}));
}

// Entries whose metadata reads answer as scripted, by key.
struct scripted_entries {
    std::map<id, error_code> answers;
    error_code find_metadata(const id& key, std::uint64_t, network::entry_metadata& out) {
        out = stamped(1);
        return answers.at(key);
    }
};

// A key gone since it was listed is only counted; any other failure to read
// it is a fault worth a line. Neither is in the result.
TEST(range_selection, a_key_gone_since_the_listing_is_counted_and_a_failed_read_logged) {
    struct read_case {
        const char* name;
        error_code answer;
        bool found;
        std::size_t gone;
        std::size_t error_lines;
    };
    const std::vector<read_case> cases{
        {"present", {}, true, 0, 0},
        {"gone", make_error_code(kernel_error::not_found), false, 1, 0},
        {"the store failed", make_error_code(boost::system::errc::io_error), false, 0, 1},
    };
    testing::log_capture log;
    const id key{1, 2, 3, 4};
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        scripted_entries entries{{{key, c.answer}}};
        std::size_t gone = 0;
        const metadata_map found = get_local_metadata(entries, {key}, 5, &gone);
        EXPECT_EQ(found.count(key), c.found ? 1u : 0u);
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(testing::count_containing(log.messages(), "could not get local metadata"), c.error_lines);
    }
}

}  // namespace
}  // namespace kel::kernel
